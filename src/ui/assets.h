#pragma once
// Assets compiled into the program (assets/, made by tools/ui_assets).

namespace orvel::ui {

extern const unsigned char kAssetInterMedium[];    // text font, regular and large
extern const unsigned int kAssetInterMediumSize;
extern const unsigned char kAssetInterSemiBold[];  // text font, strong
extern const unsigned int kAssetInterSemiBoldSize;
extern const unsigned char kAssetLucide[];         // icon font, 22 glyphs in the private use area
extern const unsigned int kAssetLucideSize;
extern const unsigned char kAssetLogoPng[];        // the logo, 553 x 97 RGBA PNG
extern const unsigned int kAssetLogoPngSize;

// The logo's PNG bytes, for the main program to decode and upload.
const unsigned char* logoPngData();
unsigned int logoPngSize();

}  // namespace orvel::ui
