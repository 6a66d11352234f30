/*
 * Converts a transcript between a property list and nested structs in which phases hold actions
 * and actions hold commands. fromPlist() walks the tree from the top and stops at the first error,
 * whose text says where it sits, as in "command 2 of action 1 of phase 3". toPlist() writes the
 * same tree back. Keys kept as optionals stay absent when they were absent, while the type and the
 * info message are written even when empty.
 */
#include "app/session/runs/MLTranscript.h"

#include <fmt/format.h>

using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

// All errors share one domain and code, so only the text tells them apart.
MLError planError(const std::string& text) { return MLError("MLTranscript", 1, text); }

// A string value, or an error naming the key and where it sits.
std::expected<std::string, MLError> stringAt(const Value& d, const char* key, const std::string& where, bool required) {
    // A missing key gives an empty string when it is not required, and the caller cannot tell that
    // from a key with an empty value. A value of another type is an error in both cases.
    const Value* v = d.find(key);
    if (!v) {
        if (required) return std::unexpected(planError(fmt::format("{} has no \"{}\"", where, key)));
        return std::string();
    }
    if (!v->isString()) return std::unexpected(planError(fmt::format("\"{}\" of {} is not a string", key, where)));
    return v->asString();
}

// The pointer leads into the given value and copies nothing, so that value has to outlive it. An
// empty array is accepted; a missing one is not.
std::expected<const Array*, MLError> arrayAt(const Value& d, const char* key, const std::string& where) {
    const Value* v = d.find(key);
    if (!v) return std::unexpected(planError(fmt::format("{} has no \"{}\"", where, key)));
    if (!v->isArray()) return std::unexpected(planError(fmt::format("\"{}\" of {} is not an array", key, where)));
    return &v->asArray();
}

}  // namespace

// The second of the info texts: "b" for "a", "b", "c", and empty for one text or none. The static
// string gives the returned reference something lasting to point to.
const std::string& TranscriptAction::activeText() const {
    static const std::string none;
    return infoTexts.size() > 1 ? infoTexts[1] : none;
}

// The result is built in a local value and returned only when the whole plan has been read, so an
// error never hands out half a transcript.
std::expected<MLTranscript, MLError> MLTranscript::fromPlist(const Value& plan) {
    using namespace TranscriptKey;
    if (!plan.isDict()) return std::unexpected(planError("the plan is not a dictionary"));
    MLTranscript t;
    auto type = stringAt(plan, kType, "the plan", false);
    if (!type) return std::unexpected(type.error());
    t.type = *type;
    // An absent key leaves the list unset, while an empty array gives an empty list. toPlist()
    // relies on this difference to decide whether to write the key.
    if (const Value* os = plan.find(kCompatibleOS)) {
        if (!os->isArray()) return std::unexpected(planError("\"CompatibleOS\" is not an array"));
        std::vector<std::string> list;
        for (const auto& v : os->asArray()) {
            if (!v.isString()) return std::unexpected(planError("\"CompatibleOS\" holds a value that is not a string"));
            list.push_back(v.asString());
        }
        t.compatibleOS = std::move(list);
    }
    auto phases = arrayAt(plan, kPhaseList, "the plan");
    if (!phases) return std::unexpected(phases.error());
    // Positions in error texts count from 1, so index 0 is reported as "phase 1". The double
    // dereference unwraps the expected value first and then the pointer to the array.
    for (size_t p = 0; p < (*phases)->size(); ++p) {
        const Value& pv = (**phases)[p];
        std::string pwhere = fmt::format("phase {}", p + 1);
        if (!pv.isDict()) return std::unexpected(planError(pwhere + " is not a dictionary"));
        TranscriptPhase phase;
        auto name = stringAt(pv, kPhase, pwhere, true);
        if (!name) return std::unexpected(name.error());
        phase.phase = *name;
        auto actions = arrayAt(pv, kActionList, pwhere);
        if (!actions) return std::unexpected(actions.error());
        for (size_t a = 0; a < (*actions)->size(); ++a) {
            const Value& av = (**actions)[a];
            std::string awhere = fmt::format("action {} of {}", a + 1, pwhere);
            if (!av.isDict()) return std::unexpected(planError(awhere + " is not a dictionary"));
            TranscriptAction action;
            if (const Value* pred = av.find(kAction)) {
                if (!pred->isString())
                    return std::unexpected(planError(fmt::format("\"Action\" of {} is not a string", awhere)));
                action.action = pred->asString();
            }
            // Two forms are accepted and kept apart: a single string goes to infoMsg, an array to
            // infoTexts. When the key is absent both stay empty.
            if (const Value* info = av.find(kInfoMsg)) {
                if (info->isString())
                    action.infoMsg = info->asString();
                else if (info->isArray()) {
                    for (const auto& v : info->asArray()) action.infoTexts.push_back(v.asString());
                } else
                    return std::unexpected(
                        planError(fmt::format("\"infoMsg\" of {} is neither a string nor an array", awhere)));
            }
            if (const Value* svc = av.find(kStatusViewClass)) {
                if (!svc->isString())
                    return std::unexpected(planError(fmt::format("\"StatusViewClass\" of {} is not a string", awhere)));
                action.statusViewClass = svc->asString();
            }
            // The key is required even for an action that runs nothing; such an action needs an
            // empty array.
            auto commands = arrayAt(av, kCommandList, awhere);
            if (!commands) return std::unexpected(commands.error());
            for (size_t c = 0; c < (*commands)->size(); ++c) {
                const Value& cv = (**commands)[c];
                std::string cwhere = fmt::format("command {} of {}", c + 1, awhere);
                if (!cv.isDict()) return std::unexpected(planError(cwhere + " is not a dictionary"));
                TranscriptCommand command;
                auto text = stringAt(cv, kCommand, cwhere, true);
                if (!text) return std::unexpected(text.error());
                command.command = *text;
                // Only the command text is required. A command without an info message gets an
                // empty one.
                auto info = stringAt(cv, kInfoMsg, cwhere, false);
                if (!info) return std::unexpected(info.error());
                command.infoMsg = *info;
                if (const Value* pm = cv.find(kParseMethod)) {
                    if (!pm->isString())
                        return std::unexpected(planError(fmt::format("\"parseMethod\" of {} is not a string", cwhere)));
                    command.parseMethod = pm->asString();
                }
                // Each level is moved into its parent only after all its parts have been read and
                // checked.
                action.commandList.push_back(std::move(command));
            }
            phase.actionList.push_back(std::move(action));
        }
        t.phaseList.push_back(std::move(phase));
    }
    return t;
}

Value MLTranscript::toPlist() const {
    using namespace TranscriptKey;
    Dict top;
    top.set(kType, type);
    // Written even when the list is empty, so that a list without entries is not read back as no
    // list.
    if (compatibleOS) {
        Array os;
        for (const auto& v : *compatibleOS) os.push_back(v);
        top.set(kCompatibleOS, std::move(os));
    }
    Array phases;
    for (const auto& p : phaseList) {
        Array actions;
        for (const auto& a : p.actionList) {
            Dict ad;
            if (a.action) ad.set(kAction, *a.action);
            // The array form wins when there are texts. An action read from an empty array has
            // none and is therefore written with a string.
            if (!a.infoTexts.empty()) {
                Array texts;
                for (const auto& s : a.infoTexts) texts.push_back(s);
                ad.set(kInfoMsg, std::move(texts));
            } else {
                ad.set(kInfoMsg, a.infoMsg);
            }
            if (a.statusViewClass) ad.set(kStatusViewClass, *a.statusViewClass);
            Array commands;
            for (const auto& c : a.commandList) {
                // The info message is written even when empty, so a plan that left it out gains
                // the key after a round trip. The parse method is added only when it was set.
                Dict cd{{kCommand, c.command}, {kInfoMsg, c.infoMsg}};
                if (c.parseMethod) cd.set(kParseMethod, *c.parseMethod);
                commands.push_back(std::move(cd));
            }
            ad.set(kCommandList, std::move(commands));
            actions.push_back(std::move(ad));
        }
        // The actions are moved into the phase here, so nothing may be added to them afterwards.
        phases.push_back(Dict{{kPhase, p.phase}, {kActionList, std::move(actions)}});
    }
    top.set(kPhaseList, std::move(phases));
    return top;
}
