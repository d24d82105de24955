// The registry's answer (an HTML fragment of its card markup) read into a card.
// Values are found by the site's class names and by the Russian captions
// printed beside them. Every walk over the tree is iterative, and the work of
// all walks together is bounded, so no page, however nested, exhausts the stack
// or the clock.
#include <gumbo.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "giis/detail/prescan.h"
#include "giis/registry.h"

namespace orvel::giis {

namespace {

// The same text is used when the prescan refuses the page and when the searches run out of work,
// so callers cannot tell the two apart.
constexpr std::string_view kTooComplex = "response too complex";
// Compared as an exact string after trimming, so "#1f8e42" or a value with "!important" does not
// count as good.
constexpr std::string_view kGoodColor = "#1F8E42";

// Only these four ASCII blanks are trimmed; a non-breaking space stays.
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Example: " \n ab \t" gives "ab"; a string of blanks alone gives "".
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isTrimmed(s[b])) ++b;
    while (e > b && isTrimmed(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// " cls " contains " name ": the class list as the site writes it, single blanks.
bool hasClassIn(const char* cls, std::string_view name) {
    // Example: for cls "fs3 mb-2" and name "fs", the match at 0 is followed by '3', so the loop
    // moves on and finds nothing. Tabs between classes are not treated as separators.
    if (!cls || name.empty()) return false;
    const std::string_view list(cls);
    for (size_t p = list.find(name); p != std::string_view::npos; p = list.find(name, p + 1)) {
        const bool startOk = p == 0 || list[p - 1] == ' ';
        const bool endOk = p + name.size() == list.size() || list[p + name.size()] == ' ';
        if (startOk && endOk) return true;
    }
    return false;
}

// A plain substring test, unlike hasClassIn: "status-button__text" contains "status-button", which
// is why callers exclude such longer classes explicitly.
bool containsIn(const char* cls, const char* part) { return cls && std::strstr(cls, part) != nullptr; }

// The mass value's number: digits with at most one inner '.' or ',', then only
// whitespace and, as the very last characters, an optional "г".
std::string massNumber(const std::string& v) {
    // Example: "12,5 г" gives run "12,5" with one separator, rest " г"; the "г" is cut and the
    // blank skipped, so "12,5" is returned with its comma kept. "1.2.3", ".5", "12." and "12 г 3"
    // give "".
    size_t run = 0;
    int separators = 0;
    while (run < v.size() && ((v[run] >= '0' && v[run] <= '9') || v[run] == '.' || v[run] == ',')) {
        if (v[run] == '.' || v[run] == ',') ++separators;
        ++run;
    }
    if (run == 0 || separators > 1) return {};
    const auto isSep = [](char c) { return c == '.' || c == ','; };
    if (isSep(v[0]) || isSep(v[run - 1])) return {};
    std::string_view rest(v);
    rest.remove_prefix(run);
    // "г" is two bytes in UTF-8, so the suffix is compared byte-wise on those two bytes.
    constexpr std::string_view kGram = "г";
    if (rest.size() >= kGram.size() && rest.substr(rest.size() - kGram.size()) == kGram) {
        rest.remove_suffix(kGram.size());
    }
    while (!rest.empty()) {
        const char c = rest[0];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            rest.remove_prefix(1);
        } else if (rest.substr(0, 2) == "\xC2\xA0") {  // U+00A0
            rest.remove_prefix(2);
        } else if (rest.substr(0, 3) == "\xE2\x80\xAF") {  // U+202F
            rest.remove_prefix(3);
        } else {
            return {};
        }
    }
    return v.substr(0, run);
}

// "Масса (г)" with an optional colon and any blanks around "(г)".
bool isMassCaption(const std::string& trimmed) {
    // Example: "Масса (г):" loses its colon, and the rest " (г)" trims to "(г)", so it matches.
    // "Масса" alone leaves "", which fails. Only one final colon is dropped.
    std::string_view t(trimmed);
    if (!t.empty() && t.back() == ':') t.remove_suffix(1);
    constexpr std::string_view kMass = "Масса";
    if (t.substr(0, kMass.size()) != kMass) return false;
    return trim(t.substr(kMass.size())) == "(г)";
}

// The value of the first "background-color" in an inline style.
std::string backgroundColor(const GumboNode* node) {
    // Example: style "color:x; background-color : #ABC ;" skips the blanks and colons after the
    // name, stops at ';' and trims to "#ABC". Only the first occurrence is read.
    const GumboAttribute* style = gumbo_get_attribute(&node->v.element.attributes, "style");
    if (!style || !style->value) return {};
    const char* p = std::strstr(style->value, "background-color");
    if (!p) return {};
    p += std::strlen("background-color");
    while (*p == ' ' || *p == ':') ++p;
    const char* e = p;
    while (*e && *e != '"' && *e != '\'' && *e != ';') ++e;
    return trim(std::string_view(p, static_cast<size_t>(e - p)));
}

// One element of the page in document order, with what the rules test often.
struct Element {
    GumboNode* node;
    size_t end;            // one past the last element of its subtree
    const char* cls;       // raw "class" value, or null
    bool inInsertBlock;    // an ancestor is an insert block
    // Set when the class contains "insert-item-block" but not "insert-item-block__"; a class list
    // holding both is not a block.
    bool isInsertBlock;
    bool isSpan;
};

// The page flattened in document order (templates and what they hold left
// out), with a bound on the work of every search over it.
class Page {
public:
    // Every search below charges work_. Past the limit, searches return npos, partial lists or "",
    // which look like "not found". parseResponse checks exhausted() at the end to turn this into a
    // failure.
    Page(GumboNode* root, size_t workLimit) : work_limit_(workLimit) { flatten(root); }

    // Strictly greater: work_ may overshoot, since children and trimmedText add units before any
    // check.
    bool exhausted() const { return work_ > work_limit_; }
    void charge(size_t units) { work_ += units; }
    // No bounds check, so a caller must not pass npos. firstUnder, siblingSearch and trimmedText
    // check for npos themselves.
    const Element& at(size_t i) const { return elements_[i]; }
    size_t size() const { return elements_.size(); }

    // The first element of the subtree at `i` (itself first) that satisfies `pred`, or npos.
    template <class Pred>
    size_t firstUnder(size_t i, Pred pred) {
        if (i == npos) return npos;
        // Pre-order flattening makes [i, end) exactly the subtree of i.
        for (size_t k = i; k < elements_[i].end; ++k) {
            // One unit per visited element. On exhaustion the result is npos, the same as no
            // match.
            if (++work_ > work_limit_) return npos;
            if (pred(elements_[k])) return k;
        }
        return npos;
    }
    template <class Pred>
    size_t firstInPage(Pred pred) {
        // Element 0 is the root, whose end covers the whole page.
        return elements_.empty() ? npos : firstUnder(0, pred);
    }
    template <class Pred>
    std::vector<size_t> allUnder(size_t i, Pred pred) {
        std::vector<size_t> out;
        for (size_t k = i; k < elements_[i].end; ++k) {
            // On exhaustion the matches found so far are returned.
            if (++work_ > work_limit_) return out;
            if (pred(elements_[k])) out.push_back(k);
        }
        return out;
    }

    // Direct child elements of `i`, in order.
    std::vector<size_t> children(size_t i) {
        std::vector<size_t> out;
        const GumboVector& kids = elements_[i].node->v.element.children;
        for (unsigned k = 0; k < kids.length; ++k) {
            work_ += 1;
            const auto* child = static_cast<GumboNode*>(kids.data[k]);
            // Only element-type children are looked up, and those are exactly the nodes flatten
            // entered, so index_.at finds each of them.
            if (child->type == GUMBO_NODE_ELEMENT) out.push_back(index_.at(child));
        }
        return out;
    }

    // The element holding a direct text child that contains `caption`, first in
    // document order and optionally outside insert blocks.
    size_t labelFor(const char* caption, bool outsideInsertBlocks = false) {
        // The caption must sit inside a single text node, so a caption split by inline markup is
        // missed. A substring match means "Масса" also matches "Масса (г)". Ancestors hold the
        // text only indirectly, so the innermost holder is found. Each child scanned costs one
        // unit.
        return firstInPage([&](const Element& e) {
            if (outsideInsertBlocks && e.inInsertBlock) return false;
            const GumboVector& kids = e.node->v.element.children;
            for (unsigned k = 0; k < kids.length; ++k) {
                ++work_;
                const auto* child = static_cast<GumboNode*>(kids.data[k]);
                if ((child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) &&
                    std::strstr(child->v.text.text, caption)) {
                    return true;
                }
            }
            return false;
        });
    }

    // Searches the following siblings of `i`, then (unless `oneLevel`) those of
    // its parent, each sibling's subtree in document order.
    template <class Pred>
    size_t siblingSearch(size_t i, Pred pred, bool oneLevel = false) {
        // Example: label L in parent P under G. P's children after L are searched, each whole
        // subtree in order. If there is no hit, G's children after P are searched. A parent that
        // is not an element, such as the document, ends the search.
        if (i == npos) return npos;
        const GumboNode* node = elements_[i].node;
        const GumboNode* parent = node->parent;
        if (!parent || parent->type != GUMBO_NODE_ELEMENT) return npos;
        const size_t hit = searchFollowing(parent, node->index_within_parent, pred);
        if (hit != npos || oneLevel) return hit;
        const GumboNode* grand = parent->parent;
        if (!grand || grand->type != GUMBO_NODE_ELEMENT) return npos;
        return searchFollowing(grand, parent->index_within_parent, pred);
    }

    // The element `levels` parents up, or the highest element ancestor that exists.
    size_t ancestor(size_t i, int levels) {
        // Stops at the html element, whose parent is the document node, so fewer levels than asked
        // may be climbed.
        const GumboNode* node = elements_[i].node;
        for (int l = 0; l < levels; ++l) {
            const GumboNode* up = node->parent;
            if (!up || up->type != GUMBO_NODE_ELEMENT) break;
            node = up;
        }
        return index_.at(node);
    }

    // Trimmed text of the element: its text and blank descendants in order.
    std::string trimmedText(size_t i) {
        if (i == npos) return {};
        std::string out;
        // Comment and CDATA nodes are skipped. Each node costs one unit and each text its length,
        // so long texts count against the limit. On exhaustion the result is "", the same as an
        // empty element.
        std::vector<const GumboNode*> stack{elements_[i].node};
        while (!stack.empty()) {
            const GumboNode* n = stack.back();
            stack.pop_back();
            if (++work_ > work_limit_) return {};
            if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) {
                const size_t len = std::strlen(n->v.text.text);
                work_ += len;
                out.append(n->v.text.text, len);
            } else if (n->type == GUMBO_NODE_ELEMENT) {
                const GumboVector& kids = n->v.element.children;
                // Children are pushed in reverse, so they pop, and append, in document order.
                for (unsigned k = kids.length; k-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[k]));
            }
        }
        return trim(out);
    }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    template <class Pred>
    size_t searchFollowing(const GumboNode* parent, unsigned after, Pred pred) {
        const GumboVector& kids = parent->v.element.children;
        // after is the child index of the node whose siblings are wanted, so only later siblings
        // are searched.
        for (unsigned k = after + 1; k < kids.length; ++k) {
            ++work_;
            const auto* child = static_cast<GumboNode*>(kids.data[k]);
            if (child->type != GUMBO_NODE_ELEMENT) continue;
            const size_t hit = firstUnder(index_.at(child), pred);
            if (hit != npos) return hit;
            // Stops here rather than letting the next sibling's search fail on its first step.
            if (exhausted()) return npos;
        }
        return npos;
    }

    void flatten(GumboNode* root) {
        if (!root || root->type != GUMBO_NODE_ELEMENT) return;
        // Pre-order with an explicit stack; an entry's `end` is set when the
        // walk leaves its subtree.
        struct Frame {
            // next is the child index to visit next; index is the node's slot in elements_.
            GumboNode* node;
            size_t index;
            unsigned next;
        };
        std::vector<Frame> stack;
        auto enter = [&](GumboNode* n, bool inBlock) {
            const GumboAttribute* c = gumbo_get_attribute(&n->v.element.attributes, "class");
            const char* cls = c ? c->value : nullptr;
            const bool block = containsIn(cls, "insert-item-block") && !containsIn(cls, "insert-item-block__");
            // f and parent below are references into the vectors that enter grows. Each is read
            // before enter runs (call arguments are evaluated first) and is not used after it.
            index_.emplace(n, elements_.size());
            // end stays 0 until the walk leaves this node's subtree.
            elements_.push_back({n, 0, cls, inBlock, block, n->v.element.tag == GUMBO_TAG_SPAN});
            stack.push_back({n, elements_.size() - 1, 0});
        };
        enter(root, false);
        while (!stack.empty()) {
            Frame& f = stack.back();
            const GumboVector& kids = f.node->v.element.children;
            if (f.next >= kids.length) {
                // Example: root with children A (holding A1) and B gets indices root 0, A 1, A1 2,
                // B 3. A is left after A1, so A.end = 3, and root.end = 4.
                elements_[f.index].end = elements_.size();
                stack.pop_back();
                continue;
            }
            auto* child = static_cast<GumboNode*>(kids.data[f.next++]);
            // Text, comment and template nodes are not entered, so none of them is in elements_ or
            // index_.
            if (child->type != GUMBO_NODE_ELEMENT) continue;
            const Element& parent = elements_[f.index];
            // The flag is inherited by every descendant of a block, but not set on the block
            // itself.
            enter(child, parent.inInsertBlock || parent.isInsertBlock);
        }
    }

    std::vector<Element> elements_;
    // Maps a node back to its slot, for children, siblingSearch and ancestor.
    std::unordered_map<const GumboNode*, size_t> index_;
    size_t work_ = 0;
    size_t work_limit_;
};

// The file's searches use this shorter name for Page::npos.
constexpr size_t npos = Page::npos;

// The button is the first element whose class contains "status-button" but not
// "status-button__text". Its colour comes from its own style, else from the first child with one.
// The text comes from the first "__text" element in its subtree.
void readStatus(Page& page, GIISInfo& info) {
    const size_t button = page.firstInPage([](const Element& e) {
        return containsIn(e.cls, "status-button") && !containsIn(e.cls, "status-button__text");
    });
    if (button == npos) return;
    info.status_color = backgroundColor(page.at(button).node);
    if (info.status_color.empty()) {
        for (size_t child : page.children(button)) {
            info.status_color = backgroundColor(page.at(child).node);
            if (!info.status_color.empty()) break;
        }
    }
    info.status_good = info.status_color == kGoodColor;
    info.status_text = page.trimmedText(
        page.firstUnder(button, [](const Element& e) { return containsIn(e.cls, "status-button__text"); }));
}

// The name is the first span with class fs3 in the subtrees of the label's following siblings,
// then its parent's following siblings.
void readItemName(Page& page, GIISInfo& info) {
    const size_t label = page.labelFor("Ювелирное изделие");
    if (label == npos) return;
    info.item_name = page.trimmedText(
        page.siblingSearch(label, [](const Element& e) { return e.isSpan && hasClassIn(e.cls, "fs3"); }));
}

// Substring test, so any class beginning with that prefix marks a metal name.
const auto kIsMetalColor = [](const Element& e) { return containsIn(e.cls, "metal-color_DM_"); };
const auto kIsProbe = [](const Element& e) {
    return e.isSpan && hasClassIn(e.cls, "fs1") && hasClassIn(e.cls, "fw-bold");
};

// Each child of the first "metals" element that holds a metal name adds one entry, and its probe
// may be "". Example: entries {A, ""} and {B, "585"} set metal B and probe 585. With no entries,
// the first metal name and first probe anywhere in the page are used, independently of each other.
void readMetals(Page& page, GIISInfo& info) {
    const size_t block = page.firstInPage([](const Element& e) { return hasClassIn(e.cls, "metals"); });
    if (block != npos) {
        for (size_t child : page.children(block)) {
            const size_t name = page.firstUnder(child, kIsMetalColor);
            if (name == npos) continue;
            GIISMetal m;
            m.name = page.trimmedText(name);
            m.probe = page.trimmedText(page.firstUnder(child, kIsProbe));
            if (!m.name.empty()) info.metals.push_back(std::move(m));
        }
    }
    if (info.metals.empty()) {
        info.metal = page.trimmedText(page.firstInPage(kIsMetalColor));
        info.probe = page.trimmedText(page.firstInPage(kIsProbe));
        return;
    }
    // A pointer into info.metals is safe here, since nothing is added to the vector after this.
    const GIISMetal* chosen = &info.metals.front();
    for (const GIISMetal& m : info.metals) {
        if (!m.probe.empty()) {
            chosen = &m;
            break;
        }
    }
    info.metal = chosen->name;
    info.probe = chosen->probe;
}

void readMass(Page& page, GIISInfo& info) {
    // Insert blocks carry their own "Масса (г)" captions, which readAlloy reads, so both the label
    // and its value must lie outside them.
    const size_t label = page.labelFor("Масса", /*outsideInsertBlocks=*/true);
    if (label == npos) return;
    info.mass = page.trimmedText(page.siblingSearch(
        label, [](const Element& e) { return !e.inInsertBlock && hasClassIn(e.cls, "flex-shrink-0"); }));
}

void readSeller(Page& page, GIISInfo& info) {
    const size_t label = page.labelFor("Продавец");
    if (label == npos) return;
    // Four levels up from the label, or the html element if the page is shallower. The seller
    // blocks are searched within that subtree.
    const size_t root = page.ancestor(label, 4);
    const std::vector<size_t> blocks = page.allUnder(root, [](const Element& e) {
        return hasClassIn(e.cls, "fs3") && hasClassIn(e.cls, "mb-2") && hasClassIn(e.cls, "mt-2");
    });
    if (blocks.empty()) return;
    // First block: its first child is the name, its second the INN. Second block: the non-empty
    // children are joined by single blanks into the address. Any further blocks are ignored.
    const std::vector<size_t> first = page.children(blocks[0]);
    if (first.size() > 0) info.seller_name = page.trimmedText(first[0]);
    if (first.size() > 1) info.seller_inn = page.trimmedText(first[1]);
    if (blocks.size() < 2) return;
    for (size_t child : page.children(blocks[1])) {
        std::string part = page.trimmedText(child);
        if (part.empty()) continue;
        if (!info.seller_address.empty()) info.seller_address += ' ';
        info.seller_address += part;
    }
}

// The value is the first span of any class after the caption's element, searched as in
// siblingSearch.
std::string captionedSpan(Page& page, const char* caption) {
    const size_t label = page.labelFor(caption);
    if (label == npos) return {};
    return page.trimmedText(page.siblingSearch(label, [](const Element& e) { return e.isSpan; }));
}

// Each label (me-1 with flex-shrink-0) is paired with the first value (ms-1 with flex-shrink-0)
// after it. Pairs with an empty text are dropped, and the whole insert is dropped when it has no
// title.
void readGemstone(Page& page, size_t block, GIISInfo& info) {
    GIISInsert insert;
    insert.name = page.trimmedText(
        page.firstUnder(block, [](const Element& e) { return containsIn(e.cls, "insert-item-block__title"); }));
    const auto labels = page.allUnder(
        block, [](const Element& e) { return hasClassIn(e.cls, "me-1") && hasClassIn(e.cls, "flex-shrink-0"); });
    for (size_t label : labels) {
        const size_t value = page.siblingSearch(
            label, [](const Element& e) { return hasClassIn(e.cls, "ms-1") && hasClassIn(e.cls, "flex-shrink-0"); });
        if (value == npos) continue;
        std::string text = page.trimmedText(label);
        // Example: "Cut :" becomes "Cut", with the blank before the colon trimmed away too.
        if (!text.empty() && text.back() == ':') text = trim(std::string_view(text).substr(0, text.size() - 1));
        std::string v = page.trimmedText(value);
        if (!text.empty() && !v.empty()) insert.props.push_back({std::move(text), std::move(v)});
        page.charge(8);  // every kept property costs memory, whatever its texts
        if (page.exhausted()) return;
    }
    if (!insert.name.empty()) info.inserts.push_back(std::move(insert));
}

// A metal name sets pending. A following me-1 element whose text is the mass caption pairs it with
// the number from the first ms-1 among that element's own following siblings. Clearing pending
// allows one mass per metal name, and a second name before any mass replaces the first.
void readAlloy(Page& page, size_t block, GIISInfo& info) {
    std::string pending;
    for (size_t k = block; k < page.at(block).end && !page.exhausted(); ++k) {
        const Element& e = page.at(k);
        if (kIsMetalColor(e)) {
            pending = page.trimmedText(k);
            continue;
        }
        // trimmedText runs for every me-1 element in the block, and its cost is charged to the
        // work limit.
        if (!hasClassIn(e.cls, "me-1") || !isMassCaption(page.trimmedText(k))) continue;
        if (pending.empty()) continue;
        const size_t value =
            page.siblingSearch(k, [](const Element& v) { return hasClassIn(v.cls, "ms-1"); }, /*oneLevel=*/true);
        // With no value found, the empty text gives an empty number, and the caption is skipped.
        std::string number = massNumber(page.trimmedText(value));
        if (number.empty()) continue;
        info.alloy.push_back({std::move(pending), std::move(number)});
        pending.clear();
    }
}

// A block counts as a gemstone when any element of its subtree, itself included, has a
// "gemstone-color_" class; every other block is read as alloy.
void readInsertsAndAlloy(Page& page, GIISInfo& info) {
    const auto blocks = page.allUnder(0, [](const Element& e) { return e.isInsertBlock; });
    for (size_t block : blocks) {
        const bool gemstone =
            page.firstUnder(block, [](const Element& e) { return containsIn(e.cls, "gemstone-color_"); }) != npos;
        if (gemstone) readGemstone(page, block, info);
        else readAlloy(page, block, info);
        if (page.exhausted()) return;
    }
}

// Only error is set; ok keeps its default.
GIISInfo failed(std::string_view error) {
    GIISInfo info;
    info.error = std::string(error);
    return info;
}

}  // namespace

GIISInfo parseResponse(const std::string& body) {
    // The prescan runs on the raw body, so the parser never sees a page that exceeds its limits.
    if (detail::tooComplex(body)) return failed(kTooComplex);

    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // the parse errors would be recorded and never read
    const char* text = body.c_str();  // a NUL byte ends the document
    GumboOutput* output = gumbo_parse_with_options(&options, text, std::strlen(text));
    // No Page is built here, so nothing is left pointing into a missing tree.
    if (!output) return failed("gumbo_parse failed");

    GIISInfo info;
    // Set before the readers run, since they only fill fields. The checks below may clear it.
    info.ok = true;
    {
        // Far above what any card page needs (a few times its size); only pages
        // built to make the searches quadratic reach it.
        Page page(output->root, 1'000'000 + 2 * body.size());
        // Example: a 10000-byte body gives a limit of 1,020,000 units. The readers run in this
        // order and share the one limit, so a late reader can run short because of earlier ones.
        readStatus(page, info);
        readItemName(page, info);
        readMetals(page, info);
        readMass(page, info);
        readSeller(page, info);
        info.manufacturer = captionedSpan(page, "Производитель");
        info.country = captionedSpan(page, "Страна производства");
        readInsertsAndAlloy(page, info);
        // Everything gathered so far is discarded, so a partly read page is never returned as ok.
        if (page.exhausted()) info = failed(kTooComplex);
    }
    // Runs only after the Page's scope has closed, because its elements point into this output.
    gumbo_destroy_output(&options, output);

    // Example: a page of some other layout parses cleanly but yields neither field and is reported
    // as a failure.
    if (info.ok && info.item_name.empty() && info.status_text.empty()) {
        info.ok = false;
        info.error = "Could not parse response (item not found?)";
    }
    return info;
}

}  // namespace orvel::giis
