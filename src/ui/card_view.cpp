/*
 * Builds and draws the lookup card for a giis registry record. classifyGiisStatus maps the
 * record's ok flag, error text and status phrases to a class, using different phrase rules when
 * pawnshop is 1. drawGiisRows turns the record into labelled rows. drawCard draws the header, copy
 * button, scrolling body and close button. While activeLayer is set, drawCardBody sends what was
 * drawn before the body, and the body's own draw list, through the layer's effect into its ghost.
 * cardContentHeight publishes the measured body height.
 */
#include "ui/card_view.h"

#include <cmath>
#include <cstdio>

#include "imgui_internal.h"
#include "ui/detail/kit_detail.h"
#include "ui/kit.h"
#include "ui/widgets.h"

namespace orvel::ui {

float cardContentHeight = 330.0f;
LayerCapture* activeLayer = nullptr;

namespace {

constexpr unsigned int kGreen = 0xff38cd00u;
constexpr unsigned int kOrange = 0xff0071ffu;
constexpr unsigned int kRed = 0xff0000ffu;
constexpr unsigned int kHalfWhite = 0x80ffffffu;
constexpr unsigned int kWhite = 0xffffffffu;
constexpr unsigned int kCardBg = 0xff2c2c2cu;
constexpr unsigned int kSeparator = 0x1affffffu;

// The error text of the failed lookup reported last: each text is logged once.
std::string g_lastFailure;

bool has(const std::string& text, const char* phrase) { return text.find(phrase) != std::string::npos; }

void add(std::vector<CardRow>& rows, const char* label, std::string value, unsigned int colour) {
    rows.push_back(CardRow{label, std::move(value), colour});
}

std::string metalRow(const giis::GIISInfo& c) {
    std::string v = c.metal;
    if (!c.probe.empty()) {
        if (!c.metal.empty()) v += ' ';
        v += c.probe;
    }
    // Only the first entry equal to the chosen metal and probe is skipped. Later duplicates are
    // still listed.
    bool skipped = false;
    for (const giis::GIISMetal& m : c.metals) {
        // The chosen metal is usually repeated first in the list: show it once.
        if (!skipped && m.name == c.metal && m.probe == c.probe) {
            skipped = true;
            continue;
        }
        v += "\n+ " + m.name;
        if (!m.probe.empty()) v += " " + m.probe;
    }
    return v;
}

std::string innValue(const std::string& inn) {
    static const std::string kPrefix = "ИНН";
    std::string v = inn;
    // Removes a leading "ИНН" and any colons or blanks after it, so "ИНН: 7700" becomes "7700".
    // Values without the prefix pass through unchanged.
    if (v.compare(0, kPrefix.size(), kPrefix) == 0) {
        v.erase(0, kPrefix.size());
        size_t i = 0;
        while (i < v.size() && (v[i] == ':' || v[i] == ' ')) ++i;
        v.erase(0, i);
    }
    return v;
}

// Moves what the layer drew since the last flush through its effect into the ghost.
void flushLayer(LayerCapture& layer) {
    // vtxStart moves to the end of the buffer, so each vertex goes through the effect once.
    if (layer.list == nullptr || layer.transition == nullptr) return;
    applyFx(layer.list, layer.vtxStart, layer.fx, false);
    layer.transition->ghost.capture(layer.list, layer.vtxStart);
    layer.vtxStart = layer.list->VtxBuffer.Size;
}

}  // namespace

GiisStatusClass classifyGiisStatus(const giis::GIISInfo& card, int pawnshop) {
    // A failed lookup is NotFound only when its error text contains "not found". Any other failure
    // is Failed.
    if (!card.ok) return has(card.error, "not found") ? GiisStatusClass::NotFound : GiisStatusClass::Failed;
    const std::string& t = card.status_text;
    const bool sold = has(t, "Продано");
    const bool inShop = has(t, "В продаже в магазине");
    const bool used = has(t, "Б/У");
    const bool pledged = has(t, "В залоге");
    const bool delivery = has(t, "В доставке");
    const GiisStatusClass byColour = card.status_good ? GiisStatusClass::Good : GiisStatusClass::Caution;
    // With pawnshop 1, the sold phrase gives Good and the other three phrases give Caution, while
    // a delivery phrase alone gives InDelivery. Otherwise, any of the five phrases gives Good if
    // the in-shop or used phrase is present, else Caution. status_good decides only when no phrase
    // matches.
    if (pawnshop == 1) {
        if (sold || inShop || used || pledged) return sold ? GiisStatusClass::Good : GiisStatusClass::Caution;
        if (delivery) return GiisStatusClass::InDelivery;
        return byColour;
    }
    if (sold || inShop || used || pledged || delivery)
        return inShop || used ? GiisStatusClass::Good : GiisStatusClass::Caution;
    return byColour;
}

std::vector<CardRow> drawGiisRows(const giis::GIISInfo& card, bool ready, bool skipped, int pawnshop) {
    std::vector<CardRow> rows;
    if (skipped) {
        add(rows, "Статус", "Не проверялся: номер сразу ушёл в другую программу", kHalfWhite);
        return rows;
    }
    if (!ready) {
        // Zero to three dots cycle three steps per second. For example, at 2.5 s int(7.5) % 4
        // gives 3 dots.
        const int dots = static_cast<int>(ImGui::GetTime() * 3.0) % 4;
        add(rows, "Статус", "Проверка в ГИИС" + std::string(static_cast<size_t>(dots), '.'), kHalfWhite);
        return rows;
    }
    const GiisStatusClass cls = classifyGiisStatus(card, pawnshop);
    if (cls == GiisStatusClass::Failed) {
        // The error is printed only when it differs from the last printed one, so a failure shown
        // every frame is logged once. The user sees a generic message rather than the error text.
        if (card.error != g_lastFailure) {
            g_lastFailure = card.error;
            std::fprintf(stderr, "[ui] GIIS check failed: %s\n", card.error.c_str());
        }
        add(rows, "Статус",
            "Не удалось проверить: нет связи с ГИИС. Проверьте интернет и отсканируйте ещё раз.",
            kHalfWhite);
        return rows;
    }
    if (cls == GiisStatusClass::NotFound) {
        add(rows, "Статус", "Такого номера нет в реестре ГИИС", kRed);
        return rows;
    }
    // Any class other than Good or Caution, which here means InDelivery, is drawn red.
    const unsigned int statusColour =
        cls == GiisStatusClass::Good ? kGreen : cls == GiisStatusClass::Caution ? kOrange : kRed;
    add(rows, "Статус", card.status_text.empty() ? "—" : card.status_text, statusColour);
    if (!card.item_name.empty()) add(rows, "Наименование", card.item_name, kWhite);
    if (!card.metal.empty() || !card.probe.empty()) add(rows, "Металл / Проба", metalRow(card), kWhite);
    if (!card.mass.empty()) add(rows, "Масса", card.mass, kWhite);
    if (!card.alloy.empty()) {
        std::string v;
        for (const giis::GIISAlloyMetal& a : card.alloy) {
            if (!v.empty()) v += '\n';
            // Each alloy component gets its own line with its pure-metal mass in grams.
            v += a.name + " (ХЧМ " + a.pure_mass_grams + " г)";
        }
        add(rows, "Состав сплава", v, kWhite);
    }
    if (!card.seller_name.empty()) add(rows, "Продавец", card.seller_name, kWhite);
    if (!card.seller_inn.empty()) add(rows, "ИНН", innValue(card.seller_inn), kWhite);
    if (!card.manufacturer.empty()) add(rows, "Производитель", card.manufacturer, kWhite);
    if (!card.country.empty()) add(rows, "Страна", card.country, kWhite);
    for (const giis::GIISInsert& ins : card.inserts) {
        std::string v = ins.name;
        // Each insert forms one row: its name, then its properties as "label: value" lines.
        for (const giis::GIISInsertProp& p : ins.props) v += "\n" + p.label + ": " + p.value;
        add(rows, "Вставка", v, kWhite);
    }
    return rows;
}

bool drawCard(const char* id, const std::string& title, const std::vector<CardRow>& rows,
              const CardGeometry& geometry, double& copiedUntil) {
    const float s = scale();
    const float x = geometry.pos.x;
    const float y = geometry.pos.y;
    const float w = geometry.width * s;
    // Header and footer heights are design units times the scale. bodyHeight is used without
    // scaling.
    const float header = 88.0f * s;
    const float footer = 87.0f * s;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 max(x + w, y + header + geometry.bodyHeight + footer);
    dropShadow(dl, geometry.pos, max, 2.0f * s, 1.0f);
    dl->AddRectFilled(geometry.pos, max, kCardBg, 2.0f * s);
    const ImVec2 ts = textStrongSize(title.c_str(), 24.0f);
    textStrong(dl, ImVec2(x + 32.0f * s, y + (header - ts.y) / 2.0f), kWhite, title.c_str(), 24.0f);

    ImGui::PushID(id);
    IconButtonStyle copyStyle;
    copyStyle.background = kCardBg;
    copyStyle.backgroundHover = 0xff383838u;
    copyStyle.iconColour = kWhite;
    copyStyle.size = 40.0f;
    // copiedUntil belongs to the caller: a click stores now + 1 s, and during that second the
    // button shows its copied state.
    const bool copied = ImGui::GetTime() < copiedUntil;
    if (copyButton("##copy", ImVec2(x + (geometry.width - 64.0f) * s, y + 24.0f * s), copied,
                   copied ? "Скопировано" : "Скопировать код", copyStyle)) {
        ImGui::SetClipboardText(title.c_str());
        copiedUntil = ImGui::GetTime() + 1.0;
    }
    hline(dl, ImVec2(x, y + header), geometry.width, kSeparator);
    drawCardBody("##body", geometry, rows, ImVec2(x, y + header));
    hline(dl, ImVec2(x, y + header + geometry.bodyHeight), geometry.width, kSeparator);
    const bool closed = cellButton("##close", ImVec2(x, y + header + geometry.bodyHeight + 1.0f),
                                   ImVec2(w, footer - 1.0f), "Закрыть", kWhite);
    ImGui::PopID();
    return closed;
}

void drawCardBody(const char* id, const CardGeometry& geometry, const std::vector<CardRow>& rows,
                  ImVec2 pos) {
    const float s = scale();
    const float w = geometry.width * s;
    // Flushing here sends the card background and header, already in the window's list, through
    // the effect before the child window starts its own list.
    if (activeLayer != nullptr) flushLayer(*activeLayer);

    ImGui::SetCursorScreenPos(pos);
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4.0f * s);
    ImGui::BeginChild(id, ImVec2(w, geometry.bodyHeight), ImGuiChildFlags_None, ImGuiWindowFlags_NoNav);
    // A card that reappears starts scrolled to the top.
    if (ImGui::IsWindowAppearing()) ImGui::SetScrollY(0.0f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float step = 18.0f * s;
    float y = origin.y + 32.0f * s;
    for (const CardRow& row : rows) {
        text(dl, ImVec2(origin.x + 32.0f * s, y), kHalfWhite, row.label.c_str(), 14.0f, 0.0f);
        const auto lines = wrapLines(row.value, (geometry.width - 174.0f) * s, 14.0f);
        float ly = y;
        for (const std::string& line : lines) {
            text(dl, ImVec2(origin.x + 150.0f * s, ly), row.colour, line.c_str(), 14.0f, 0.0f);
            ly += step;
        }
        // Each row takes at least one line, even with an empty value, plus a gap of 17. Values
        // start at x 150 and wrap at the width less 174.
        y += std::max(static_cast<float>(lines.size()) * step, step) + 17.0f * s;
    }
    const float content = (y - origin.y) + 15.0f * s;
    ImGui::SetCursorScreenPos(origin);
    // The Dummy gives the child its content size, so scrolling reaches every row.
    ImGui::Dummy(ImVec2(w, content));
    cardContentHeight = content;
    if (activeLayer != nullptr && activeLayer->transition != nullptr) {
        // The child's list holds only the body, so all of it, from vertex 0, goes through the
        // effect into the ghost.
        applyFx(dl, 0, activeLayer->fx, true);
        activeLayer->transition->ghost.capture(dl, 0);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

void flushActiveLayer(LayerCapture& layer) {
    // Flushes the rest of the window list and detaches the layer, so cards drawn afterwards are
    // not captured.
    flushLayer(layer);
    activeLayer = nullptr;
}

namespace detail {

void resetCardView() {
    // Clearing the last failure lets the next failure be logged again. The content height returns
    // to its default of 330.
    g_lastFailure.clear();
    cardContentHeight = 330.0f;
    activeLayer = nullptr;
}

}  // namespace detail

}  // namespace orvel::ui
