/*
 * Scans the XML of an MD block once from front to back, without building a tree. Walk keeps a
 * stack of the open elements, adds decoded text to the innermost one and hands each element to a
 * callback as it closes, so children arrive before their parents. MdText and MdProperties are
 * callbacks over that scan. An error may show up only at the last character, so both wait for
 * Walk's result before they use what the callback gathered.
 */
#include "md_text.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "util.h"

namespace trovex::inspect {

namespace {

struct Element {
    std::string name;
    std::string nameAttribute;  // what <e name="..."> of common_properties names
    std::string text;
    // Set on the parent by Walk when a child starts, so it is final by the time the parent closes.
    bool hasChildren = false;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(std::string_view text) {
    size_t from = 0, to = text.size();
    while (from < to && IsSpace(text[from])) ++from;
    while (to > from && IsSpace(text[to - 1])) --to;
    return std::string(text.substr(from, to - from));
}

// A character reference: "#233" or "#xE9"; false for anything else.
bool AppendReference(std::string_view name, std::string& out) {
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    uint32_t code = 0;
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // Eight digits, leading zeros included, keep the sum below within 32 bits: at most 99999999 in
    // decimal or 0xFFFFFFFF in hex. A bare "#x" ends here with no digits.
    if (digits.empty() || digits.size() > 8) return false;
    for (const char c : digits) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        // For "#xE9" this gives 14, then 14 * 16 + 9 = 233.
        code = code * (hex ? 16 : 10) + digit;
    }
    // Zero, values above the Unicode range and UTF-16 surrogates are no characters that could be
    // written as UTF-8.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    AppendUtf8(out, code);
    return true;
}

// Text between tags with its entities decoded; false for an unknown one.
bool AppendDecoded(std::string_view text, std::string& out) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (size_t at = 0; at < text.size();) {
        if (text[at] != '&') {
            out += text[at++];
            continue;
        }
        const size_t end = text.find(';', at);
        // A bare '&' fails the whole text; what was decoded before it stays in `out`, so callers
        // must heed the result.
        if (end == std::string_view::npos) return false;
        const std::string_view name = text.substr(at + 1, end - at - 1);
        bool known = false;
        for (const auto& [entity, character] : kEntities) {
            if (name == entity) {
                out += character;
                known = true;
            }
        }
        if (!known && !AppendReference(name, out)) return false;
        at = end + 1;
    }
    return true;
}

// The '>' that ends the tag starting at `at`, past quoted attribute values.
size_t TagEnd(std::string_view xml, size_t at) {
    // Holds the quote character that opened the value, so <e name="it's > 1"> ends at its last
    // '>': neither the apostrophe nor the inner '>' counts.
    char quote = 0;
    for (size_t i = at; i < xml.size(); ++i) {
        if (quote != 0) {
            if (xml[i] == quote) quote = 0;
        } else if (xml[i] == '"' || xml[i] == '\'') {
            quote = xml[i];
        } else if (xml[i] == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The element a start tag opens: its name and its "name" attribute.
bool StartTag(std::string_view tag, Element& element) {
    size_t at = 0;
    while (at < tag.size() && !IsSpace(tag[at])) ++at;
    element.name = std::string(tag.substr(0, at));
    if (element.name.empty()) return false;
    while (at < tag.size()) {
        while (at < tag.size() && IsSpace(tag[at])) ++at;
        if (at == tag.size()) break;
        const size_t equals = tag.find('=', at);
        if (equals == std::string_view::npos || equals + 1 >= tag.size()) return false;
        const std::string attribute = Trimmed(tag.substr(at, equals - at));
        size_t value = equals + 1;
        while (value < tag.size() && IsSpace(tag[value])) ++value;
        if (value >= tag.size() || (tag[value] != '"' && tag[value] != '\'')) return false;
        const size_t close = tag.find(tag[value], value + 1);
        if (close == std::string_view::npos) return false;
        // Other attributes are skipped undecoded, so an unknown entity in one of them does not
        // fail the tag.
        if (attribute == "name" && !AppendDecoded(tag.substr(value + 1, close - value - 1), element.nameAttribute))
            return false;
        at = close + 1;
    }
    return true;
}

bool StartsWith(std::string_view text, size_t at, std::string_view prefix) {
    // `at` must not lie beyond the end, or substr throws; a prefix cut off by the end just
    // compares unequal.
    return text.substr(at, prefix.size()) == prefix;
}

// Reads the XML and hands every element to `closed` when it ends, with its
// own text; false when the text is not well-formed enough to be read.
bool Walk(std::string_view xml, const std::function<void(const Element&)>& closed) {
    std::vector<Element> open;
    bool rootSeen = false;
    for (size_t at = 0; at < xml.size();) {
        if (xml[at] != '<') {
            const size_t end = std::min(xml.find('<', at), xml.size());
            const std::string_view text = xml.substr(at, end - at);
            if (open.empty()) {
                if (!Trimmed(text).empty()) return false;  // text outside the root element
            } else if (!AppendDecoded(text, open.back().text)) {
                return false;
            }
            at = end;
            continue;
        }
        if (StartsWith(xml, at, "<!--") || StartsWith(xml, at, "<![CDATA[")) {
            const bool comment = StartsWith(xml, at, "<!--");
            const size_t end = xml.find(comment ? "-->" : "]]>", at);
            if (end == std::string_view::npos || (!comment && open.empty())) return false;
            // The 9 is the length of "<![CDATA[". The content goes in as it stands, so "&lt;" in a
            // CDATA section stays four characters.
            if (!comment) open.back().text += xml.substr(at + 9, end - at - 9);
            at = end + 3;
            continue;
        }
        const size_t end = TagEnd(xml, at);
        if (end == std::string_view::npos) return false;
        std::string_view tag = xml.substr(at + 1, end - at - 1);
        at = end + 1;
        if (!tag.empty() && (tag[0] == '?' || tag[0] == '!')) continue;  // declaration, doctype
        if (!tag.empty() && tag[0] == '/') {
            if (open.empty() || open.back().name != Trimmed(tag.substr(1))) return false;
            // Moved out before the pop, which destroys the stack's entry.
            const Element element = std::move(open.back());
            open.pop_back();
            closed(element);
            continue;
        }
        const bool empty = !tag.empty() && tag.back() == '/';
        if (empty) tag.remove_suffix(1);
        Element element;
        // A second element at the top level is refused, as XML has one root.
        if (!StartTag(tag, element) || (open.empty() && rootSeen)) return false;
        rootSeen = true;
        if (!open.empty()) open.back().hasChildren = true;
        if (empty)
            closed(element);
        else
            open.push_back(std::move(element));
    }
    // Elements still open, or no element at all, make the text unreadable.
    return open.empty() && rootSeen;
}

}  // namespace

std::string MdText(std::string_view xml) {
    std::optional<std::string> text;
    const bool read = Walk(xml, [&](const Element& element) {
        // The first TX to close wins, even an empty one, which gives "" and not the raw XML.
        if (!text && element.name == "TX") text = Trimmed(element.text);
    });
    return read && text ? *text : std::string(xml);
}

std::vector<std::pair<std::string, std::string>> MdProperties(std::string_view xml) {
    std::vector<std::pair<std::string, std::string>> properties;
    const bool read = Walk(xml, [&](const Element& element) {
        // Containers are left out; their leaves have been reported by the time they close.
        if (element.hasChildren || element.name == "TX") return;
        std::string value = Trimmed(element.text);
        if (value.empty()) return;
        // An <e> without a name attribute is listed under "e".
        const bool named = element.name == "e" && !element.nameAttribute.empty();
        properties.emplace_back(named ? element.nameAttribute : element.name, std::move(value));
    });
    // Pairs found before the error are dropped, so callers never get half a list.
    if (!read) properties.clear();
    return properties;
}

bool LooksLikeMd(std::string_view text) {
    // Skips the same four characters as IsSpace; blank text counts as not MD.
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '<';
}

}  // namespace trovex::inspect
