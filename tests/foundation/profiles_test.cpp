/*
 * Tests named profiles stored as JSON files in a profiles folder beside the settings file. Names
 * are sanitized into file names, and save writes through a temporary file, leaving the old file
 * when that fails. list reports each .json file by its stored name, or else by its file stem. load
 * tolerates wrong field types but throws for missing, unparsable or over-nested files. The fixture
 * points XDG_CONFIG_HOME at a scratch folder, so every path resolves inside it.
 */
#include "foundation/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvel::Profile;
using orvel::testsupport::readFile;
using orvel::testsupport::TempDir;
using orvel::testsupport::writeFile;

class Profiles : public testing::Test {
protected:
    TempDir dir;
    orvel::testsupport::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
    // The expected folder: the app folder under XDG_CONFIG_HOME, then profiles.
    std::string folder = dir.file("radirudu-scanner/profiles");

    // list gives no fixed order, so the names are sorted before comparing.
    std::vector<std::string> sortedList() {
        auto names = Profile::list();
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(ProfileNames, SanitizeReplacesPathAndShellCharacters) {
    // ASCII letters are lowercased, and each listed path or shell character becomes one
    // underscore. "My Profile: A/B?" gives my_profile__a_b_, where the colon and the space after
    // it make the double underscore.
    EXPECT_EQ(Profile::sanitize_name("My Profile: A/B?"), "my_profile__a_b_");
    EXPECT_EQ(Profile::sanitize_name("a\"b*c<d>e\\f|g"), "a_b_c_d_e_f_g");
    EXPECT_EQ(Profile::sanitize_name("Быстрый-1.2"), "Быстрый-1.2");  // non-ASCII bytes kept
}

TEST_F(Profiles, FolderIsBesideTheSettingsFile) {
    EXPECT_EQ(Profile::profiles_dir(), folder);
    // With XDG empty, the folder follows HOME/.config, just as the settings file does.
    orvel::testsupport::ScopedEnv noXdg("XDG_CONFIG_HOME", "");
    orvel::testsupport::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(Profile::profiles_dir(), "/home/u/.config/radirudu-scanner/profiles");
}

TEST_F(Profiles, SavedProfileIsListedByItsOwnName) {
    Profile p;
    p.name = "Fast";
    p.pipeline = "aligned";
    p.decoder = "microunet";
    p.pipeline_params = {{"det_region_frac", 0.5}};
    p.save();

    // The file is named by the sanitized name, while list and load use the stored name "Fast".
    const std::string file = folder + "/fast.json";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    EXPECT_EQ(readFile(file), R"({
  "decoder": "microunet",
  "name": "Fast",
  "pipeline": "aligned",
  "pipeline_params": {
    "det_region_frac": 0.5
  }
}
)");
    EXPECT_EQ(Profile::list(), std::vector<std::string>{"Fast"});

    const Profile back = Profile::load("Fast");
    EXPECT_EQ(back.name, "Fast");
    EXPECT_EQ(back.pipeline_params, p.pipeline_params);
    // decoder_params was never set, so it loads as an empty object.
    EXPECT_EQ(back.decoder_params, json::object());
}

TEST_F(Profiles, ListSkipsShortNamesAndFoldersAndNamesBrokenFilesByFile) {
    // One entry per rule: a folder named x.json, a file with an empty stem, a file that is not
    // .json, an unparsable file and a file without a name (both listed by stem), and a named file
    // listed by its name.
    fs::create_directories(folder + "/x.json");
    writeFile(folder + "/.json", "{}");
    writeFile(folder + "/notes.txt", "{}");
    writeFile(folder + "/broken.json", "not json");
    writeFile(folder + "/unnamed.json", R"({"pipeline": "p"})");
    writeFile(folder + "/named.json", R"({"name": "Shown Name"})");
    EXPECT_EQ(sortedList(), (std::vector<std::string>{"Shown Name", "broken", "unnamed"}));
}

TEST_F(Profiles, ListOfMissingFolderIsEmptyAndOfAFileFails) {
    EXPECT_TRUE(Profile::list().empty());
    fs::create_directories(fs::path(folder).parent_path());
    // A regular file at the folder's path makes listing throw instead of returning an empty list.
    writeFile(folder, "not a folder");
    EXPECT_THROW(Profile::list(), fs::filesystem_error);
}

TEST_F(Profiles, LoadIsTolerantOfWrongTypes) {
    fs::create_directories(folder);
    // String fields of the wrong type load as empty, a pipeline_params that is not an object loads
    // as an empty object, and well-typed fields are kept.
    writeFile(folder + "/odd.json",
              R"({"name": 7, "pipeline": null, "decoder": "d", "pipeline_params": [1], "decoder_params": {"t": 1}})");
    const Profile p = Profile::load("odd");
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.pipeline, "");
    EXPECT_EQ(p.decoder, "d");
    EXPECT_EQ(p.pipeline_params, json::object());
    EXPECT_EQ(p.decoder_params, json({{"t", 1}}));
}

// A missing file and over-deep nesting give runtime errors that name the path. A plain syntax
// error comes through as the JSON library's parse_error.
TEST_F(Profiles, LoadErrorsNameTheFileOrTheParseFailure) {
    const std::string missing = dir.file("none.json");
    try {
        Profile::load_from_path(missing);
        FAIL() << "loaded a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "profile: cannot open file: " + missing);
    }
    writeFile(dir.file("bad.json"), "{");
    EXPECT_THROW(Profile::load_from_path(dir.file("bad.json")), json::parse_error);
    const std::string deep = dir.file("deep.json");
    writeFile(deep, "{\"pipeline_params\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    try {
        Profile::load_from_path(deep);
        FAIL() << "loaded an absurdly nested file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "profile: nested too deeply: " + deep);
    }
}

// Empty pipeline_params and decoder_params are left out, but empty strings are still written.
TEST_F(Profiles, EmptyParameterObjectsAreNotWritten) {
    Profile p;
    p.name = "plain";
    p.save();
    EXPECT_EQ(readFile(folder + "/plain.json"), "{\n  \"decoder\": \"\",\n  \"name\": \"plain\",\n  \"pipeline\": \"\"\n}\n");
}

TEST_F(Profiles, FailedSaveLeavesTheOldProfile) {
    Profile p;
    p.name = "keep";
    p.save();
    const std::string before = readFile(folder + "/keep.json");
    // A folder at the temporary path blocks the open. The error message names the final file, not
    // the temporary.
    fs::create_directory(folder + "/keep.json.tmp");
    p.pipeline = "changed";
    try {
        p.save();
        FAIL() << "save succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "profile: cannot open file for writing: " + folder + "/keep.json");
    }
    EXPECT_EQ(readFile(folder + "/keep.json"), before);
}

TEST_F(Profiles, RemoveDeletesAndToleratesAbsentFile) {
    Profile p;
    p.name = "Gone";
    p.save();
    // remove takes the stored name and deletes its sanitized file. A second remove of the now
    // absent file does not throw.
    Profile::remove("Gone");
    EXPECT_FALSE(fs::exists(folder + "/gone.json"));
    EXPECT_NO_THROW(Profile::remove("Gone"));
}

}  // namespace
