// A linear pass over the raw answer that bounds what the HTML parser will build.
//
// Start and end tags: every "<" or "</" followed by an ASCII letter counts,
// wherever it stands (inside a comment or an attribute value as well), so the
// count is never below the parser's.
//
// Attributes: the tag tokenizer is run from every such candidate at once. At a
// given byte two runs in the same tokenizer state behave alike from then on,
// so they are merged keeping the larger count: at most one run per state,
// linear time, and every tag the parser really opens is covered by a run.
//
// Unclosed formatting elements: every formatting start-tag candidate opens one;
// an end tag closes one only where a simplified tokenizer is sure it stands in
// text (not in a comment, raw text or an attribute). After a script, noscript
// or plaintext start tag, whose content rules are intricate, nothing closes.
#include "giis/detail/prescan.h"

#include <array>
#include <cstdint>
#include <string>

namespace orvel::giis::detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// States of the tag tokenizer after "<" and the first letter of the name.
enum TagState : uint8_t {
    kTagName,
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kValueDouble,
    kValueSingle,
    kValueUnquoted,
    kAfterValueQuoted,
    kSelfClosing,
    kTagStates,
    kTagEnd = kTagStates,
};

struct Step {
    uint8_t state;
    bool newAttribute;
};

// One byte of the tag tokenizer; kTagEnd when the tag ends on this byte.
Step stepTag(uint8_t s, char c) {
    for (;;) {
        switch (s) {
            case kTagName:
                if (isSpace(c)) return {kBeforeAttrName, false};
                if (c == '/') return {kSelfClosing, false};
                if (c == '>') return {kTagEnd, false};
                return {kTagName, false};
            case kBeforeAttrName:
                if (isSpace(c)) return {kBeforeAttrName, false};
                if (c == '/') return {kSelfClosing, false};
                if (c == '>') return {kTagEnd, false};
                return {kAttrName, true};
            case kAttrName:
                if (isSpace(c)) return {kAfterAttrName, false};
                if (c == '/') return {kSelfClosing, false};
                if (c == '=') return {kBeforeAttrValue, false};
                if (c == '>') return {kTagEnd, false};
                return {kAttrName, false};
            case kAfterAttrName:
                if (isSpace(c)) return {kAfterAttrName, false};
                if (c == '/') return {kSelfClosing, false};
                if (c == '=') return {kBeforeAttrValue, false};
                if (c == '>') return {kTagEnd, false};
                return {kAttrName, true};
            case kBeforeAttrValue:
                if (isSpace(c)) return {kBeforeAttrValue, false};
                if (c == '"') return {kValueDouble, false};
                if (c == '\'') return {kValueSingle, false};
                if (c == '>') return {kTagEnd, false};
                return {kValueUnquoted, false};
            case kValueDouble:
                return {c == '"' ? uint8_t(kAfterValueQuoted) : uint8_t(kValueDouble), false};
            case kValueSingle:
                return {c == '\'' ? uint8_t(kAfterValueQuoted) : uint8_t(kValueSingle), false};
            case kValueUnquoted:
                if (isSpace(c)) return {kBeforeAttrName, false};
                if (c == '>') return {kTagEnd, false};
                return {kValueUnquoted, false};
            case kAfterValueQuoted:
                if (isSpace(c)) return {kBeforeAttrName, false};
                if (c == '/') return {kSelfClosing, false};
                if (c == '>') return {kTagEnd, false};
                s = kBeforeAttrName;  // reconsume
                continue;
            case kSelfClosing:
                if (c == '>') return {kTagEnd, false};
                s = kBeforeAttrName;  // reconsume
                continue;
        }
        return {kTagEnd, false};
    }
}

constexpr std::array<std::string_view, 14> kFormatting = {"a",    "b",     "big",    "code", "em", "font", "i",
                                                          "nobr", "s",     "small",  "strike", "strong", "tt", "u"};

// Index of the formatting element named by the tag name at `p` (lower-cased,
// ended by a blank, '/', '>' or the end), or -1.
int formattingIndex(std::string_view html, size_t p) {
    size_t e = p;
    while (e < html.size() && !isSpace(html[e]) && html[e] != '/' && html[e] != '>') ++e;
    if (e - p > 6) return -1;
    std::string name;
    for (size_t i = p; i < e; ++i) name.push_back(lower(html[i]));
    for (size_t k = 0; k < kFormatting.size(); ++k) {
        if (kFormatting[k] == name) return static_cast<int>(k);
    }
    return -1;
}

// The lower-cased tag name at `p`.
std::string tagName(std::string_view html, size_t p) {
    std::string name;
    while (p < html.size() && !isSpace(html[p]) && html[p] != '/' && html[p] != '>' && name.size() < 16) {
        name.push_back(lower(html[p++]));
    }
    return name;
}

bool startsWithNoCase(std::string_view html, size_t p, std::string_view word) {
    if (p + word.size() > html.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (lower(html[p + i]) != word[i]) return false;
    }
    return true;
}

// The simplified tokenizer that decides where end tags really close elements.
class CloseTracker {
public:
    explicit CloseTracker(std::string_view html) : html_(html) {}

    // Called for every byte position in order; returns the formatting index of
    // an end tag that certainly stands in text and starts at `i`, or -1.
    int at(size_t i) {
        if (stopped_ || i < resume_) return -1;
        const char c = html_[i];
        if (c != '<' || i + 1 >= html_.size()) return -1;
        const char n = html_[i + 1];
        if (isAlpha(n)) {
            const std::string name = tagName(html_, i + 1);
            resume_ = tagEnd(i + 1);
            if (name == "svg" || name == "math") foreign_ = true;
            if (name == "script" || name == "noscript" || name == "plaintext") stopped_ = true;
            if (name == "style" || name == "textarea" || name == "title" || name == "xmp" || name == "iframe" ||
                name == "noembed" || name == "noframes") {
                resume_ = rawTextEnd(resume_, name);
            }
            return -1;
        }
        if (n == '/') {
            if (i + 2 < html_.size() && isAlpha(html_[i + 2])) {
                const int f = formattingIndex(html_, i + 2);
                resume_ = tagEnd(i + 2);
                return f;
            }
            resume_ = find(i + 2, ">", 1);
            return -1;
        }
        if (n == '!') {
            if (html_.compare(i, 4, "<!--") == 0) {
                resume_ = commentEnd(i + 4);
            } else if (html_.compare(i, 9, "<![CDATA[") == 0 && foreign_) {
                resume_ = find(i + 9, "]]>", 3);
            } else {
                resume_ = find(i + 2, ">", 1);
            }
            return -1;
        }
        if (n == '?') resume_ = find(i + 2, ">", 1);
        return -1;
    }

private:
    // The byte after `what` found from `from`, or the end.
    size_t find(size_t from, const char* what, size_t len) const {
        const size_t p = html_.find(std::string_view(what, len), from);
        return p == std::string_view::npos ? html_.size() : p + len;
    }
    size_t commentEnd(size_t p) const {
        if (p < html_.size() && html_[p] == '>') return p + 1;
        if (html_.compare(p, 2, "->") == 0) return p + 2;
        return std::min(find(p, "-->", 3), find(p, "--!>", 4));
    }
    // The byte after the '>' that ends the tag whose name starts at `p`.
    size_t tagEnd(size_t p) const {
        uint8_t s = kTagName;
        for (size_t i = p + 1; i < html_.size(); ++i) {
            s = stepTag(s, html_[i]).state;
            if (s == kTagEnd) return i + 1;
        }
        return html_.size();
    }
    // The start of the first "</name" followed by a blank, '/' or '>' at or after `p`.
    size_t rawTextEnd(size_t p, const std::string& name) const {
        for (size_t i = html_.find("</", p); i != std::string_view::npos; i = html_.find("</", i + 2)) {
            const size_t e = i + 2 + name.size();
            if (startsWithNoCase(html_, i + 2, name) &&
                (e >= html_.size() || isSpace(html_[e]) || html_[e] == '/' || html_[e] == '>')) {
                return i;
            }
        }
        return html_.size();
    }

    std::string_view html_;
    size_t resume_ = 0;
    bool stopped_ = false;
    bool foreign_ = false;
};

}  // namespace

bool tooComplex(std::string_view html) {
    if (html.size() > kMaxBodyBytes) return true;
    // The parser reads up to the first NUL byte.
    const size_t nul = html.find('\0');
    if (nul != std::string_view::npos) html = html.substr(0, nul);

    size_t startTags = 0;
    size_t endTags = 0;
    std::array<int32_t, kTagStates> runs;  // largest attribute count per state, -1 when no run is there
    runs.fill(-1);
    std::array<size_t, kFormatting.size()> open{};
    size_t unclosed = 0;
    CloseTracker closes(html);

    for (size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        std::array<int32_t, kTagStates> next;
        next.fill(-1);
        for (uint8_t s = 0; s < kTagStates; ++s) {
            if (runs[s] < 0) continue;
            const Step st = stepTag(s, c);
            if (st.state == kTagEnd) continue;
            const int32_t count = runs[s] + (st.newAttribute ? 1 : 0);
            if (static_cast<size_t>(count) > kMaxAttributesPerTag) return true;
            next[st.state] = std::max(next[st.state], count);
        }
        runs = next;

        // A tag name's first letter: "<x" opens a start tag, "</x" an end tag,
        // whose attributes the parser also reads. Its run starts after the letter.
        if (isAlpha(c) && i >= 1) {
            const bool start = html[i - 1] == '<';
            const bool end = i >= 2 && html[i - 1] == '/' && html[i - 2] == '<';
            if (start || end) runs[kTagName] = std::max(runs[kTagName], 0);
            if (end && ++endTags > kMaxEndTags) return true;
            if (start) {
                if (++startTags > kMaxStartTags) return true;
                const int g = formattingIndex(html, i);
                if (g >= 0) {
                    ++open[static_cast<size_t>(g)];
                    ++unclosed;
                }
            }
        }

        if (c == '<') {
            const int f = closes.at(i);
            if (f >= 0 && open[static_cast<size_t>(f)] > 0) {
                --open[static_cast<size_t>(f)];
                --unclosed;
            }
        }
    }
    return unclosed > kMaxUnclosedFormatting;
}

}  // namespace orvel::giis::detail
