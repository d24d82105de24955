// The registry card view: status classes, rows, the failure log line, the
// body's content height and the card's buttons.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ui_harness/ui_harness.h"
#include "ui/card_view.h"
#include "ui/kit.h"

namespace orvel::ui {
namespace {

using test::UiHarness;
using C = GiisStatusClass;

// Builds a successful lookup whose status text and status_good flag are given by the caller.
giis::GIISInfo card(const std::string& status, bool good = false) {
    giis::GIISInfo c;
    c.ok = true;
    c.status_text = status;
    c.status_good = good;
    return c;
}

// Builds a lookup that sets only an error text.
giis::GIISInfo failed(const std::string& error) {
    giis::GIISInfo c;
    c.error = error;
    return c;
}

// In pawn-shop mode "Продано" is good and shop-sale phrases are only caution; outside it the two
// swap. With two phrases in one text, "Продано" outranks delivery and pledge outranks delivery.
// Unknown or empty text falls back to status_good, and an error containing "not found" gives
// NotFound while any other error gives Failed.
TEST(UiCardView, ClassifiesEachPhraseWithAndWithoutPawnshopMode) {
    struct Case {
        giis::GIISInfo info;
        C pawnshop, normal;
    };
    const Case cases[] = {
        {card("Продано"), C::Good, C::Caution},
        {card("В продаже в магазине"), C::Caution, C::Good},
        {card("Б/У"), C::Caution, C::Good},
        {card("В залоге"), C::Caution, C::Caution},
        {card("В доставке"), C::InDelivery, C::Caution},
        {card("Продано; В доставке"), C::Good, C::Caution},
        {card("В доставке, В залоге"), C::Caution, C::Caution},
        {card("Неизвестное состояние", true), C::Good, C::Good},
        {card("Неизвестное состояние", false), C::Caution, C::Caution},
        {card("", true), C::Good, C::Good},
        {card("продано"), C::Caution, C::Caution},  // case-sensitive: not the phrase
        {failed("registry: item not found"), C::NotFound, C::NotFound},
        {failed("timeout after 10000 ms"), C::Failed, C::Failed},
        {failed(""), C::Failed, C::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info.ok ? c.info.status_text : "error: " + c.info.error);
        EXPECT_EQ(classifyGiisStatus(c.info, 1), c.pawnshop);
        EXPECT_EQ(classifyGiisStatus(c.info, 0), c.normal);
        EXPECT_EQ(classifyGiisStatus(c.info, 2), c.normal);  // only 1 means pawn-shop mode
    }
}

// Pairs up each row's label and value, leaving out its colour, so that whole row lists can be
// compared at once.
std::vector<std::pair<std::string, std::string>> labelsAndValues(const std::vector<CardRow>& rows) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const CardRow& r : rows) out.emplace_back(r.label, r.value);
    return out;
}

// The expected rows show how the card is built: each metals entry adds a "+ " line, repeats
// included, and an empty probe leaves just the name. Each alloy part gains "(ХЧМ x г)", the "ИНН:
// " prefix is stripped, seller_address gets no row, and each insert gets its own row with its
// properties as "name: value" lines.
TEST(UiCardView, RowsOfAFullCard) {
    UiHarness h;
    giis::GIISInfo c = card("Продано");
    c.item_name = "Кольцо";
    c.metal = "Золото";
    c.probe = "585";
    c.metals = {{"Золото", "585"}, {"Серебро", "925"}, {"Золото", "585"}, {"Платина", ""}};
    c.mass = "2,15 г";
    c.alloy = {{"Золото", "1,26"}, {"Серебро", "0,3"}};
    c.seller_name = "ООО «Ромашка»";
    c.seller_inn = "ИНН: 7701234567";
    c.seller_address = "Москва";
    c.manufacturer = "АО «Завод»";
    c.country = "Россия";
    c.inserts = {{"Бриллиант", {{"Масса", "0,1 кар"}, {"Чистота", "VS1"}}}, {"Фианит", {}}};
    h.frame([&] {
        const auto rows = drawGiisRows(c, true, false, 1);
        const std::vector<std::pair<std::string, std::string>> want = {
            {"Статус", "Продано"},
            {"Наименование", "Кольцо"},
            {"Металл / Проба", "Золото 585\n+ Серебро 925\n+ Золото 585\n+ Платина"},
            {"Масса", "2,15 г"},
            {"Состав сплава", "Золото (ХЧМ 1,26 г)\nСеребро (ХЧМ 0,3 г)"},
            {"Продавец", "ООО «Ромашка»"},
            {"ИНН", "7701234567"},
            {"Производитель", "АО «Завод»"},
            {"Страна", "Россия"},
            {"Вставка", "Бриллиант\nМасса: 0,1 кар\nЧистота: VS1"},
            {"Вставка", "Фианит"},
        };
        EXPECT_EQ(labelsAndValues(rows), want);
        EXPECT_EQ(rows[0].colour, 0xff38cd00u);
        for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].colour, 0xffffffffu);
        // The status colour follows the class: "Продано" is Good in mode 1 but Caution in mode 0,
        // so the colour differs.
        EXPECT_EQ(drawGiisRows(c, true, false, 0)[0].colour, 0xff0071ffu);
    });
}

TEST(UiCardView, MetalAndInnEdges) {
    UiHarness h;
    struct Case {
        std::string metal, probe;
        std::vector<giis::GIISMetal> metals;
        std::string inn;
        std::string wantMetal;  // empty: no row
        std::string wantInn;
        bool innRow;
    };
    // From these cases: a probe alone still makes a metal row, but a metals list with no metal or
    // probe makes none. The INN loses its label, spaces and colons even when nothing is left, text
    // with no prefix is kept as it is, and an empty INN gives no row.
    const Case cases[] = {
        {"Золото", "585", {{"Золото", "585"}, {"Серебро", "925"}}, "ИНН: 123", "Золото 585\n+ Серебро 925", "123", true},
        {"", "585", {}, "ИНН:", "585", "", true},
        {"Золото", "", {{"Золото", "585"}}, "ИНН  :: 42", "Золото\n+ Золото 585", "42", true},
        {"", "", {{"Серебро", "925"}}, "", "", "", false},
        {"Серебро", "925", {}, "7701", "Серебро 925", "7701", true},
    };
    h.frame([&] {
        for (const Case& c : cases) {
            giis::GIISInfo info = card("Продано");
            info.metal = c.metal;
            info.probe = c.probe;
            info.metals = c.metals;
            info.seller_inn = c.inn;
            std::string metalRow, innRow;
            bool hasMetal = false, hasInn = false;
            for (const CardRow& r : drawGiisRows(info, true, false, 1)) {
                if (r.label == "Металл / Проба") metalRow = r.value, hasMetal = true;
                if (r.label == "ИНН") innRow = r.value, hasInn = true;
            }
            EXPECT_EQ(hasMetal, !c.wantMetal.empty()) << c.metal << c.probe;
            EXPECT_EQ(metalRow, c.wantMetal);
            EXPECT_EQ(hasInn, c.innRow) << c.inn;
            EXPECT_EQ(innRow, c.wantInn) << c.inn;
        }
    });
}

TEST(UiCardView, StatusRowsOfPendingSkippedAndFailedLookups) {
    UiHarness h;
    h.frame([] {
        // A true third argument replaces the whole card with the single skipped-lookup row.
        const auto skipped = drawGiisRows(card("Продано"), true, true, 1);
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].value, "Не проверялся: номер сразу ушёл в другую программу");
        EXPECT_EQ(skipped[0].colour, 0x80ffffffu);
        const auto notFound = drawGiisRows(failed("not found"), true, false, 0);
        ASSERT_EQ(notFound.size(), 1u);
        EXPECT_EQ(notFound[0].value, "Такого номера нет в реестре ГИИС");
        EXPECT_EQ(notFound[0].colour, 0xff0000ffu);
        // An empty status text shows a dash.
        const auto empty = drawGiisRows(card(""), true, false, 0);
        EXPECT_EQ(empty[0].value, "—");
    });
    // The dots count 0..3, three steps a second.
    for (int i = 0; i < 5; ++i) {
        h.frame(1.0f / 3.0f, [&] {
            const auto rows = drawGiisRows(giis::GIISInfo{}, false, false, 1);
            ASSERT_EQ(rows.size(), 1u);
            const int dots = static_cast<int>(ImGui::GetTime() * 3.0 + 1e-6) % 4;
            EXPECT_EQ(rows[0].value, "Проверка в ГИИС" + std::string(static_cast<size_t>(dots), '.'));
        });
    }
}

TEST(UiCardView, FailureIsLoggedOncePerText) {
    UiHarness h;
    testing::internal::CaptureStderr();
    h.frame([] {
        // Every failure shows the same user message whatever the error text, but stderr gets one
        // line for each distinct text, not one for each call.
        for (const char* e : {"timeout", "timeout", "timeout", "dns failure", "dns failure"}) {
            const auto rows = drawGiisRows(failed(e), true, false, 0);
            EXPECT_EQ(rows[0].value,
                      "Не удалось проверить: нет связи с ГИИС. Проверьте интернет и отсканируйте ещё раз.");
        }
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ui] GIIS check failed: timeout\n[ui] GIIS check failed: dns failure\n");
}

// Runs the card checks at UI scales 1 and 2.
class UiCardScale : public testing::TestWithParam<float> {};

TEST_P(UiCardScale, StatusOnlyBodyHeightAndButtons) {
    const float s = GetParam();
    UiHarness h(s);
    const auto rows = std::vector<CardRow>{{"Статус", "Продано", 0xff38cd00u}};
    CardGeometry geo;
    geo.pos = ImVec2(100, 50);
    geo.bodyHeight = 200 * s;
    geo.width = 420;
    double copiedUntil = 0;
    bool closed = false;
    auto body = [&] { closed = drawCard("##card", "1234567890123456", rows, geo, copiedUntil) || closed; };
    h.frame(body);
    // drawCard stores the body's content height in cardContentHeight; for a status-only card that
    // is 82 * s.
    EXPECT_FLOAT_EQ(cardContentHeight, 82 * s);

    // The copy button puts the UIN on the clipboard and stays copied for a second.
    const ImVec2 copyCentre(100 + (420 - 64 + 20) * s, 50 + 44 * s);
    h.click(copyCentre, body);
    EXPECT_STREQ(ImGui::GetClipboardText(), "1234567890123456");
    // The copied state lasts one second from the click.
    EXPECT_NEAR(copiedUntil, ImGui::GetTime() + 1.0, 0.05);
    EXPECT_FALSE(closed);
    // The close click lands below the 88 * s header and the body, 40 * s into the footer; drawCard
    // returns true on that frame, and closed keeps it set.
    const float footerY = 50 + 88 * s + 200 * s + 40 * s;
    h.click(ImVec2(100 + 200 * s, footerY), body);
    EXPECT_TRUE(closed);

    // Two rows, one of them wrapped over two lines.
    const auto two = std::vector<CardRow>{{"Статус", "Продано", 0xff38cd00u}, {"Вставка", "Бриллиант\nМасса: 0,1", 0xffffffffu}};
    h.frame([&] { drawCard("##card", "1", two, geo, copiedUntil); });
    // Since 82 splits as 32 + 18 + 17 + 15 for one row, the two-line row adds 36 for its lines
    // plus a 17 gap.
    EXPECT_FLOAT_EQ(cardContentHeight, (32 + 18 + 17 + 36 + 17 + 15) * s);
}

INSTANTIATE_TEST_SUITE_P(Scales, UiCardScale, testing::Values(1.0f, 2.0f));

}  // namespace
}  // namespace orvel::ui
