/*
 * Resolves a typed group or channel to positions in the Model. MatchGroups gathers the candidates
 * without judging them; FindGroup and FindChannel accept exactly one and otherwise build an error
 * that helps the user choose. FindChannel reuses MatchGroups for the part before a '/'. The output
 * positions are written only on success.
 */
#include "select.h"

#include <vector>

namespace trovex::inspect {

namespace {

// At most nine digits, so that std::stoul cannot throw: 999999999 fits even an unsigned long of 32
// bits. Longer runs of digits are compared as names instead.
bool AllDigits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The position in this list is both the number accepted as "N" and the one Available prints, so
// the two rely on this order.
std::vector<GroupRef> AllGroups(const Model& model) {
    std::vector<GroupRef> all;
    for (size_t d = 0; d < model.dataGroups.size(); ++d)
        for (size_t c = 0; c < model.dataGroups[d].groups.size(); ++c) all.push_back({d, c});
    return all;
}

const ChannelGroup& Group(const Model& model, const GroupRef& ref) {
    return model.dataGroups[ref.dg].groups[ref.cg];
}

std::string Describe(const Model& model, const GroupRef& ref) {
    const ChannelGroup& cg = Group(model, ref);
    return GroupText(ref) + (cg.name ? " \"" + OneLine(*cg.name) + "\"" : "");
}

std::string Available(const Model& model) {
    const std::vector<GroupRef> all = AllGroups(model);
    if (all.empty()) return "the file has no channel groups";
    std::string list = "the file has channel groups";
    for (size_t i = 0; i < all.size(); ++i)
        list += (i == 0 ? " " : ", ") + std::to_string(i) + " (" + Describe(model, all[i]) + ")";
    return list;
}

// Matches without reporting; the candidates found.
std::vector<GroupRef> MatchGroups(const Model& model, const std::string& wanted) {
    const std::vector<GroupRef> all = AllGroups(model);
    // A number is never tried as a name: "7" in a file of three groups finds nothing, even if a
    // group is called 7.
    if (AllDigits(wanted)) {
        const size_t index = std::stoul(wanted);
        if (index < all.size()) return {all[index]};
        return {};
    }
    const size_t colon = wanted.find(':');
    // Text such as "a:b" or "1:2:3" fails the digit test and goes on to the name comparison.
    if (colon != std::string::npos && AllDigits(wanted.substr(0, colon)) && AllDigits(wanted.substr(colon + 1))) {
        const GroupRef ref{std::stoul(wanted.substr(0, colon)), std::stoul(wanted.substr(colon + 1))};
        // The data group is tested first because the second test indexes with it.
        if (ref.dg < model.dataGroups.size() && ref.cg < model.dataGroups[ref.dg].groups.size()) return {ref};
        return {};
    }
    std::vector<GroupRef> named;
    for (const GroupRef& ref : all)
        if (Group(model, ref).name && *Group(model, ref).name == wanted) named.push_back(ref);
    return named;
}

}  // namespace

std::string GroupText(const GroupRef& ref) { return std::to_string(ref.dg) + ":" + std::to_string(ref.cg); }

bool FindGroup(const Model& model, const std::string& wanted, GroupRef& found, std::string& error) {
    const std::vector<GroupRef> matches = MatchGroups(model, wanted);
    if (matches.size() == 1) {
        found = matches[0];
        return true;
    }
    if (matches.empty()) {
        error = "no channel group \"" + OneLine(wanted) + "\"; " + Available(model);
        return false;
    }
    error = "several channel groups are named \"" + OneLine(wanted) + "\":";
    for (const GroupRef& ref : matches) error.append(" ").append(GroupText(ref));
    error += "; give DG:CG instead";
    return false;
}

bool FindChannel(const Model& model, const std::string& wanted, GroupRef& group, size_t& channel,
                 std::string& error) {
    struct Match {
        GroupRef group;
        size_t channel;
    };
    std::vector<Match> matches;
    // Channels of the same name within one group are all collected, so they count as ambiguous.
    const auto collect = [&](const GroupRef& ref, const std::string& name) {
        const ChannelGroup& cg = Group(model, ref);
        for (size_t c = 0; c < cg.channels.size(); ++c)
            if (cg.channels[c].name == name) matches.push_back({ref, c});
    };
    // The whole text goes first, so a channel really named "a/b" hides channel b of group a.
    for (const GroupRef& ref : AllGroups(model)) collect(ref, wanted);
    // "a/b/c" is looked up as "b/c" in group a, then as "c" in group "a/b".
    if (matches.empty()) {
        // GROUP/NAME: try every '/' as the separator, as names may hold one too.
        for (size_t slash = wanted.find('/'); slash != std::string::npos; slash = wanted.find('/', slash + 1))
            for (const GroupRef& ref : MatchGroups(model, wanted.substr(0, slash))) collect(ref, wanted.substr(slash + 1));
    }
    if (matches.size() == 1) {
        group = matches[0].group;
        channel = matches[0].channel;
        return true;
    }
    if (matches.empty()) {
        error = "no channel \"" + OneLine(wanted) + "\"";
        std::string names;
        // Counts every channel while only the first 40 are listed, so that 41 or more end in
        // "...".
        size_t shown = 0;
        for (const GroupRef& ref : AllGroups(model))
            for (const Channel& cn : Group(model, ref).channels)
                if (shown++ < 40) names += (names.empty() ? "" : ", ") + GroupText(ref) + "/" + OneLine(cn.name);
        error += names.empty() ? "; the file has no channels" : "; the file has " + names + (shown > 40 ? ", ..." : "");
        return false;
    }
    error = "several channels are named \"" + OneLine(wanted) + "\":";
    for (const Match& m : matches) error.append(" ").append(GroupText(m.group)).append("/").append(OneLine(wanted));
    error += "; qualify the name with its group";
    return false;
}

}  // namespace trovex::inspect
