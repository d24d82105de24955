// The answer parser: realistic answers with their expected cards, the reading
// rules one snippet at a time, and pages built to exhaust the parser.
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "giis/detail/prescan.h"
#include "giis/registry.h"
#include "support/paths/paths.h"

namespace orvel::giis {
namespace {

using nlohmann::json;

// Unlike the lookup test's copy, this one flags a missing fixture as a test failure.
std::string fixture(const std::string& name) {
    std::ifstream in(testsupport::sourceDir() + "/tests/giis/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each HTML answer fixture is parsed and compared, through its JSON form, with the card in the
// matching .json file.
TEST(GiisParse, FixtureAnswersGiveTheirCards) {
    for (const char* name : {"sold", "pledged", "status_only", "not_found", "empty"}) {
        SCOPED_TRACE(name);
        const GIISInfo card = parseResponse(fixture(std::string(name) + ".html"));
        EXPECT_EQ(json(card), json::parse(fixture(std::string(name) + ".json")));
    }
}

// A snippet and what it must give. Snippets stand inside the html and body
// elements that the parser adds, as the registry's fragments do.
struct Rule {
    // Label shown by SCOPED_TRACE; check holds the expectations for the card parsed from html.
    const char* what;
    std::string html;
    std::function<void(const GIISInfo&)> check;
};

// An item caption with the name in an fs3 span after it; alloyBlock and the insert rules put it
// before their blocks.
const std::string kItem = R"(<div><div>Ювелирное изделие</div><span class="fs3">Кольцо</span></div>)";

// Wraps rows in an insert-item-block placed after the item, the container that alloy rows are read
// from.
std::string alloyBlock(const std::string& rows) {
    return kItem + R"(<div class="insert-item-block">)" + rows + "</div>";
}
// A metal name row; inside an alloy block it sets the metal that waits for a mass row.
std::string metalRow(const std::string& name) { return R"(<div><span class="metal-color_DM_AU">)" + name + "</span></div>"; }
// A mass caption and value pair laid out as the alloy rows carry it.
std::string massRow(const std::string& value) {
    return R"(<div><span class="me-1">Масса (г):</span><span class="ms-1">)" + value + "</span></div>";
}
// Parses an alloy block and keeps only the alloy list.
std::vector<GIISAlloyMetal> alloyOf(const std::string& rows) { return parseResponse(alloyBlock(rows)).alloy; }

TEST(GiisParse, ReadingRules) {
    const Rule rules[] = {
        {"colour after another property, blanks around the colon",
         R"(<div class="status-button" style="color: #fff; background-color : #1F8E42 ;"><span class="status-button__text"> Продано </span></div>)",
         [](const GIISInfo& c) {
             // The colour is read from background-color even after another property and with
             // blanks around the colon; the status text is trimmed.
             EXPECT_EQ(c.status_color, "#1F8E42");
             EXPECT_TRUE(c.status_good);
             EXPECT_EQ(c.status_text, "Продано");
             EXPECT_TRUE(c.ok);
         }},
        {"lower-case colour is not the good one",
         R"(<div class="status-button" style="background-color:#1f8e42"><span class="status-button__text">Продано</span></div>)",
         [](const GIISInfo& c) {
             // status_good compares the colour case-sensitively, so only the exact upper-case
             // value counts.
             EXPECT_EQ(c.status_color, "#1f8e42");
             EXPECT_FALSE(c.status_good);
         }},
        {"colour of the first direct child that has one",
         R"(<div class="status-button"><i></i><div style="background-color: #E57A00"><span class="status-button__text">В залоге</span></div><div style="background-color: red"></div></div>)",
         [](const GIISInfo& c) { EXPECT_EQ(c.status_color, "#E57A00"); }},
        {"colour on a grandchild is not seen",
         R"(<div class="status-button"><div><span class="status-button__text" style="background-color: #1F8E42">x</span></div></div>)",
         [](const GIISInfo& c) {
             // Only the button and its direct children are searched for a colour, while the text
             // span is found deeper down.
             EXPECT_EQ(c.status_color, "");
             EXPECT_EQ(c.status_text, "x");
         }},
        {"the text element is not taken for the button",
         R"(<span class="status-button__text">A</span><div class="status-button"><b class="status-button__text">B</b></div>)",
         [](const GIISInfo& c) { EXPECT_EQ(c.status_text, "B"); }},
        {"two blanks between seller classes still match",
         R"(<div><div><div><div><div>Продавец</div></div></div></div><div class="fs3  mb-2 mt-2"><div>ООО «А»</div><div>123</div></div></div>)",
         [](const GIISInfo& c) {
             // Class lists split on spaces only: a run of spaces still matches, but a tab fuses
             // the classes into one unrecognised token.
             EXPECT_EQ(c.seller_name, "ООО «А»");
             EXPECT_EQ(c.seller_inn, "123");
         }},
        {"a tab between seller classes matches neither",
         "<div><div><div><div><div>Продавец</div></div></div></div><div class=\"fs3\tmb-2 mt-2\"><div>ООО</div></div></div>",
         [](const GIISInfo& c) { EXPECT_EQ(c.seller_name, ""); }},
        {"seller address joins non-empty parts",
         R"(<div><div><div><div><div>Продавец</div></div></div></div><div class="fs3 mb-2 mt-2"><div>N</div></div><div class="fs3 mb-2 mt-2"><span>г. Тверь,</span><span> </span><span>ул. Мира</span></div></div>)",
         [](const GIISInfo& c) { EXPECT_EQ(c.seller_address, "г. Тверь, ул. Мира"); }},
        {"first metal without probe, second with one",
         R"(<div class="metals"><div><span class="metal-color_DM_PT">Платина</span></div><div><span class="metal-color_DM_AU">Золото</span><span class="fs1 fw-bold">585</span></div></div>)",
         [](const GIISInfo& c) {
             // metals lists every entry in order, while metal and probe here come from the entry
             // that has a probe, not the first one.
             ASSERT_EQ(c.metals.size(), 2u);
             EXPECT_EQ(c.metals[0], (GIISMetal{"Платина", ""}));
             EXPECT_EQ(c.metals[1], (GIISMetal{"Золото", "585"}));
             EXPECT_EQ(c.metal, "Золото");
             EXPECT_EQ(c.probe, "585");
         }},
        {"no metals block: first metal colour and probe in the page",
         R"(<span class="metal-color_DM_AG">Серебро</span><span class="fs1 fw-bold">925</span>)",
         [](const GIISInfo& c) {
             // Without a metals block, metal and probe come from the first metal-colour span and
             // fs1 fw-bold span anywhere in the page.
             EXPECT_TRUE(c.metals.empty());
             EXPECT_EQ(c.metal, "Серебро");
             EXPECT_EQ(c.probe, "925");
         }},
        {"a mass caption inside an alloy block never fills mass",
         alloyBlock(metalRow("Золото") + massRow("1,5")),
         [](const GIISInfo& c) {
             // A mass caption inside an alloy block is an alloy row, never the item mass.
             EXPECT_EQ(c.mass, "");
             EXPECT_EQ(c.alloy.size(), 1u);
         }},
        {"mass beside its caption",
         R"(<div><div>Масса</div><div class="flex-shrink-0"> 3,1 г </div></div>)",
         [](const GIISInfo& c) { EXPECT_EQ(c.mass, "3,1 г"); }},
        {"gemstone without a title adds nothing",
         kItem + R"(<div class="insert-item-block"><span class="gemstone-color_red"></span><div><span class="me-1 flex-shrink-0">Цвет</span><span class="ms-1 flex-shrink-0">красный</span></div></div>)",
         [](const GIISInfo& c) { EXPECT_TRUE(c.inserts.empty()); }},
        {"property colon dropped, empty value dropped",
         kItem + R"(<div class="insert-item-block"><span class="gemstone-color_red"></span><b class="insert-item-block__title">Рубин</b><div><span class="me-1 flex-shrink-0">Цвет :</span><span class="ms-1 flex-shrink-0">красный</span></div><div><span class="me-1 flex-shrink-0">Вес:</span><span class="ms-1 flex-shrink-0"> </span></div></div>)",
         [](const GIISInfo& c) {
             // The trailing colon and blanks are cut from the label, and the property whose value
             // is only blank is dropped.
             ASSERT_EQ(c.inserts.size(), 1u);
             EXPECT_EQ(c.inserts[0].name, "Рубин");
             EXPECT_EQ(c.inserts[0].props, (std::vector<GIISInsertProp>{{"Цвет", "красный"}}));
         }},
        {"a caption inside a template is not seen",
         R"(<template><div>Ювелирное изделие</div><span class="fs3">Кольцо</span></template><div class="status-button"><template><span class="status-button__text">X</span></template></div>)",
         [](const GIISInfo& c) {
             // Content inside template elements is not seen, so neither item nor status is found
             // and ok stays false.
             EXPECT_EQ(c.item_name, "");
             EXPECT_EQ(c.status_text, "");
             EXPECT_FALSE(c.ok);
         }},
        {"a NUL byte ends the document",
         std::string(R"(<div><div>Ювелирное изделие</div><span class="fs3">Коль)") + std::string(1, '\0') +
             "цо</span></div>",
         [](const GIISInfo& c) { EXPECT_EQ(c.item_name, "Коль"); }},
        {"empty body", "",
         [](const GIISInfo& c) {
             // With nothing found, the card carries the not-found error.
             EXPECT_FALSE(c.ok);
             EXPECT_EQ(c.error, "Could not parse response (item not found?)");
         }},
        {"fields found stay when nothing names the item",
         R"(<div class="metals"><div><span class="metal-color_DM_AU">Золото</span></div></div>)",
         [](const GIISInfo& c) {
             // Without an item name or status, ok stays false, yet the fields already read are
             // kept on the card.
             EXPECT_FALSE(c.ok);
             EXPECT_EQ(c.metal, "Золото");
         }},
    };
    // SCOPED_TRACE adds the rule's label to any failure raised inside check.
    for (const Rule& r : rules) {
        SCOPED_TRACE(r.what);
        r.check(parseResponse(r.html));
    }
}

// A mass value is taken only as digits with at most one comma or dot that has digits on both
// sides, optionally followed by one г after the blanks shown in the table; anything else gives no
// alloy entry.
TEST(GiisParse, AlloyMassNumbers) {
    struct Case {
        const char* value;
        const char* number;  // "" when the row gives no entry
    };
    const Case cases[] = {
        {"0,512 г", "0,512"}, {"0,512г", "0,512"},    {"1.25", "1.25"},   {"7", "7"},
        {"3\t\tг", "3"},      {"2\xC2\xA0г", "2"},    {"2\xE2\x80\xAF", "2"},
        {"1.2.3", ""},        {".5", ""},             {"5.", ""},         {"1,", ""},
        {"0,5 гр", ""},       {"около 5", ""},        {"5 мг", ""},       {"", ""},
        {"г", ""},            {"5 г г", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto alloy = alloyOf(metalRow("Золото") + massRow(c.value));
        // An empty number string marks a value that must be rejected.
        if (*c.number == 0) {
            EXPECT_TRUE(alloy.empty());
            continue;
        }
        ASSERT_EQ(alloy.size(), 1u);
        EXPECT_EQ(alloy[0], (GIISAlloyMetal{"Золото", c.number}));
    }
}

// The metal waiting for a mass is replaced by each later metal row and cleared once a mass row
// takes it.
TEST(GiisParse, AlloyPendingMetal) {
    // Two metals before one mass row: the second names it.
    EXPECT_EQ(alloyOf(metalRow("Золото") + metalRow("Серебро") + massRow("1")),
              (std::vector<GIISAlloyMetal>{{"Серебро", "1"}}));
    // A rejected value keeps the name waiting for the next mass row.
    EXPECT_EQ(alloyOf(metalRow("Золото") + massRow("1.2.3") + massRow("0,4 г")),
              (std::vector<GIISAlloyMetal>{{"Золото", "0,4"}}));
    // A mass row with no metal before it is ignored; a taken name is not reused.
    EXPECT_EQ(alloyOf(massRow("1") + metalRow("Золото") + massRow("2") + massRow("3")),
              (std::vector<GIISAlloyMetal>{{"Золото", "2"}}));
    // Caption variants: no colon, blanks inside; other words are no caption.
    EXPECT_EQ(alloyOf(metalRow("A") + R"(<div><span class="me-1">Масса   (г)</span><span class="ms-1">4</span></div>)"),
              (std::vector<GIISAlloyMetal>{{"A", "4"}}));
    EXPECT_TRUE(alloyOf(metalRow("A") + R"(<div><span class="me-1">Масса (кг):</span><span class="ms-1">4</span></div>)")
                    .empty());
}

// ---- hostile pages ---------------------------------------------------------------

std::string repeat(const std::string& s, size_t n) {
    // Reserves the full length so the large hostile pages are built with one allocation.
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// depth opening divs, then the inner markup, then depth closing divs.
std::string nested(size_t depth, const std::string& inner = "") {
    return repeat("<div>", depth) + inner + repeat("</div>", depth);
}

// One div start tag with n attributes named a0 upwards, each set to 1.
std::string manyAttributes(size_t n) {
    std::string tag = "<div";
    for (size_t i = 0; i < n; ++i) tag += " a" + std::to_string(i) + "=1";
    return tag + ">x</div>";
}

// detail::tooComplex pre-scans the raw text; the table pins its limits at their boundaries: over
// 8,000 start tags or stray end tags, over 256 attributes on one tag, over 64 unclosed formatting
// elements, or over 1 MiB. Ends inside comments, attribute values, script or textarea do not close
// anything, and end-tag attributes count.
TEST(GiisParse, PagesTooComplexAreRefusedBeforeParsing) {
    struct Case {
        const char* what;
        std::string html;
        bool refused;
    };
    const Case cases[] = {
        {"20,000 nested elements", nested(20000), true},
        {"one tag with 100,000 attributes", manyAttributes(100000), true},
        {"8,000 unclosed <b> between words", repeat("<b>word ", 8000), true},
        {"body over 1 MiB", std::string((1 << 20) + 1, 'x'), true},
        {"8,001 start tags", repeat("<i></i>", 8001), true},
        {"8,000 start tags", repeat("<p></p>", 8000), false},
        {"8,001 stray end tags", repeat("</x>", 8001), true},
        {"8,000 stray end tags", repeat("</x>", 8000), false},
        {"257 attributes", manyAttributes(257), true},
        {"256 attributes", manyAttributes(256), false},
        {"65 unclosed formatting elements", repeat("<em>w ", 65), true},
        {"64 unclosed formatting elements", repeat("<em>w ", 64), false},
        {"closed formatting elements", repeat("<b>w</b> <A href=x>y</A >", 3000), false},
        {"closes inside a comment do not count", repeat("<b>w ", 65) + "<!--" + repeat("</b>", 65) + "-->", true},
        {"closes inside an attribute do not count", repeat("<b>w ", 65) + "<i title=\"" + repeat("</b>", 65) + "\">",
         true},
        {"closes inside a script do not count",
         repeat("<b>w ", 65) + "<script><!--<script></script>" + repeat("</b>", 65) + "--></script>", true},
        {"closes inside a textarea do not count", repeat("<b>w ", 65) + "<textarea>" + repeat("</b>", 65), true},
        {"attributes behind a quoted '<' still count",
         "<div " + repeat("a ", 200) + "t=\"<b\" " + repeat("c ", 100) + ">", true},
        {"end-tag attributes count", "</div " + repeat("a ", 300) + ">", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No input is more than one byte over 1 MiB, so the largest case sits exactly at the size
        // limit.
        ASSERT_LE(c.html.size(), (size_t{1} << 20) + 1);
        EXPECT_EQ(detail::tooComplex(c.html), c.refused);
        // Pages within the limits are not parsed here; refused pages must give the too-complex
        // error.
        if (!c.refused) continue;
        const GIISInfo card = parseResponse(c.html);
        EXPECT_FALSE(card.ok);
        EXPECT_EQ(card.error, "response too complex");
    }
}

// Within the pre-scan's limits, but nested so that every insert block holds
// all the rows below it: the searches stop at their work budget.
TEST(GiisParse, SearchesThatWouldGoQuadraticAreCut) {
    // Each block opens a div it never closes, so every later block nests inside the earlier ones;
    // a block has five start tags.
    const std::string block = R"(<div class="insert-item-block"><span class="gemstone-color_x"></span>)"
                              R"(<b class="insert-item-block__title">T</b><span class="me-1 flex-shrink-0">L:</span>)"
                              R"(<span class="ms-1 flex-shrink-0">V</span>)";
    // 1,590 blocks make 7,950 start tags, under the 8,000 limit, so only the parser's own work
    // budget can refuse this page.
    const std::string page = repeat(block, 1590);
    ASSERT_FALSE(detail::tooComplex(page));
    const GIISInfo card = parseResponse(page);
    EXPECT_FALSE(card.ok);
    EXPECT_EQ(card.error, "response too complex");
    // A cut search leaves no partial inserts on the card.
    EXPECT_TRUE(card.inserts.empty());

    // A few nested blocks are an odd page, not an attack: they still parse.
    const GIISInfo few = parseResponse(kItem + repeat(block, 3));
    // Three nested blocks give one insert each, their searches staying within the budget.
    EXPECT_TRUE(few.ok);
    EXPECT_EQ(few.inserts.size(), 3u);
}

// Invalid bytes in text and in an attribute value read as replacement characters, so the card
// stays ok and keeps its readable text.
TEST(GiisParse, BrokenUtf8ReadsAsReplacementCharacters) {
    const std::string html = R"(<div><div>Ювелирное изделие</div><span class="fs3">)"
                             "\xff\xfe \xd0 Кольцо \xc3"
                             R"(</span></div><div class="status-button" style="background-color: #1F8E42)"
                             "\xe2\x82"
                             R"("><span class="status-button__text">)"
                             "\x80\x80"
                             "</span></div>";
    const GIISInfo card = parseResponse(html);
    EXPECT_TRUE(card.ok);
    EXPECT_NE(card.item_name.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE(card.item_name.find("Кольцо"), std::string::npos);
    // nlohmann::json's dump throws on invalid UTF-8 by default, so this shows every text field
    // holds valid UTF-8.
    EXPECT_NO_THROW(json(card).dump());
}

// The tree of a deeply nested page is built and freed within a small stack.
TEST(GiisParse, DeepPageOnASmallStack) {
    // Job carries the page into the thread and the parsed card back out.
    struct Job {
        std::string html;
        GIISInfo card;
    } job{nested(7990, R"(<div>Ювелирное изделие</div><span class="fs3">Кольцо</span>)"), {}};
    // 7,990 nested divs plus the two inner start tags come to 7,992, under the 8,000 limit, so the
    // page reaches the tree builder.
    ASSERT_FALSE(detail::tooComplex(job.html));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The 512 KiB stack is what the test relies on to show that building and freeing the deep tree
    // fit a small stack.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      j->card = parseResponse(j->html);
                      return nullptr;
                  },
                  &job),
              0);
    // Joining before reading job.card orders the read after the thread's write.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.card.ok) << job.card.error;
    EXPECT_EQ(job.card.item_name, "Кольцо");
}

// Mutated fixtures: cuts, byte flips, repeated and nested pieces. Every page
// must parse to a card whose JSON form can be written; sanitizer builds catch
// what a crash would not show.
TEST(GiisParse, MutatedAnswersNeverBreakTheParser) {
    std::vector<std::string> seeds;
    for (const char* name : {"sold", "pledged", "status_only", "not_found"}) seeds.push_back(fixture(std::string(name) + ".html"));
    // A fixed seed makes every run produce the same 3,000 pages, so a failure can be reproduced.
    std::mt19937 rng(20261216);
    // Returns an index below n, or 0 when n is 0, so a pick on an empty range never takes a modulo
    // by zero.
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    size_t parsed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string page = seeds[pick(seeds.size())];
        // One to six edits per page.
        const int edits = 1 + static_cast<int>(pick(6));
        // Edits stop once a cut or hole empties the page, since the next pick needs a byte to
        // point at.
        for (int e = 0; e < edits && !page.empty(); ++e) {
            const size_t a = pick(page.size());
            // len is at least 1 and at most 400 or the bytes left from a, so the substr and erase
            // calls stay in range.
            const size_t len = 1 + pick(std::min<size_t>(page.size() - a, 400));
            switch (pick(6)) {
                case 0: page.resize(a); break;                                   // cut
                case 1: page[a] = static_cast<char>(rng()); break;               // byte flip
                case 2: page.insert(a, repeat(page.substr(a, len), 1 + pick(8))); break;  // repeated piece
                case 3: page.insert(a + len / 2, page.substr(a, len)); break;    // piece nested in itself
                case 4: page.erase(a, len); break;                               // hole
                case 5: page.insert(a, seeds[pick(seeds.size())].substr(0, 1 + pick(2000))); break;  // other answer
            }
        }
        const GIISInfo card = parseResponse(page);
        // The strict error handler makes dump throw on any invalid UTF-8 left in a field.
        EXPECT_NO_THROW(json(card).dump(-1, ' ', false, json::error_handler_t::strict));
        // Counts pages that were not refused as too complex, by the pre-scan or by a search
        // budget.
        if (card.error != "response too complex") ++parsed;
    }
    EXPECT_GT(parsed, 2000u);  // the mutations mostly stay under the limits, so the parser itself is exercised
}

}  // namespace
}  // namespace orvel::giis
