/*
 * Builds a new transcript from a plan and leaves the plan itself untouched. The walk goes phase by
 * phase, action by action, command by command; the settings document answers the actions'
 * predicates and supplies the symbol table. Each kept command is split into literal and
 * placeholder tokens, symbols are replaced in the literals alone, and the file paths met on the
 * way gather in one list shared by the whole transcript.
 */
#include "app/session/runs/TranscriptPreparation.h"

#include "app/session/text/LocalizedStrings.h"
#include "foundation/MLPathUtilities.h"
#include "platform/Bundle.h"

#include <fmt/format.h>
#include <algorithm>
#include <set>

namespace {

// Both suffixes are six characters long, and substituteTokens relies on that when it cuts the
// suffix off.
bool marksNecessaryFile(const std::string& name) {
    return name.starts_with("_") && (name.ends_with(".'Path") || name.ends_with(".~Path"));
}

}  // namespace

std::vector<Token> TranscriptPreparation::substituteTokens(const std::string& text,
                                                           const MLSessionSettings::SymbolTable& table,
                                                           std::vector<std::string>& necessary) {
    std::vector<const std::pair<const std::string, std::string>*> names;
    // The pointers lead into the table, which must not change during the call. An empty name would
    // match at every position without moving the scan on, so the loop would never end.
    for (const auto& e : table)
        if (!e.first.empty()) names.push_back(&e);
    // Where one name begins another, as "_a" begins "_a.Path", the longer must be tried first, or
    // ".Path" would be left behind as text.
    std::stable_sort(names.begin(), names.end(), [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
    // Shared by the command's tokens, so a name on both sides of a placeholder is noted once.
    // Another command starts afresh and can add the same path again.
    std::set<std::string> noted;
    // The plan's own placeholders are found in the plan's own text, before any
    // value is in it; symbols are substituted only between them.
    std::vector<Token> tokens = Command(text).tokenize();
    for (auto& token : tokens) {
        if (token.type != TokenType::literal) continue;
        const std::string& literal = token.value;
        std::string out;
        out.reserve(literal.size());
        size_t pos = 0;
        while (pos < literal.size()) {
            const std::pair<const std::string, std::string>* hit = nullptr;
            for (auto* e : names) {
                if (literal.compare(pos, e->first.size(), e->first) == 0) {
                    hit = e;
                    break;
                }
            }
            if (!hit) {
                out += literal[pos++];
                continue;
            }
            out += hit->second;
            // The scan moves on in the source text, not in the output. With A standing for "B" and
            // B for "C", the text "AB" becomes "BC", not "CC".
            pos += hit->first.size();
            if (marksNecessaryFile(hit->first) && noted.insert(hit->first).second) {
                // The file is the path itself, not the shell's spelling of it.
                std::string plain = hit->first.substr(0, hit->first.size() - 6) + ".Path";
                // "_src.'Path" has ten characters; the first four plus ".Path" give "_src.Path".
                // If the table lacks that name, the substituted value is listed instead.
                auto raw = table.find(plain);
                necessary.push_back(raw != table.end() ? raw->second : hit->second);
            }
        }
        token.value = std::move(out);
    }
    return tokens;
}

std::string TranscriptPreparation::substituteCommand(const std::string& text,
                                                     const MLSessionSettings::SymbolTable& table,
                                                     std::vector<std::string>& necessary) {
    return Command::text(substituteTokens(text, table, necessary));
}

std::string TranscriptPreparation::runtimePath() {
    auto p = platform::Bundle::main().pathForResource(".runtime", "sh");
    return p ? p->string() : std::string();
}

MLTranscript TranscriptPreparation::prepare(const MLTranscript& plan, MLSessionSettings& settings,
                                            const std::string& runtime) {
    MLTranscript out;
    out.type = plan.type;
    out.compatibleOS = plan.compatibleOS;
    const auto& table = settings.symbolTable(true);
    // Quoting keeps a path with blanks or shell characters one word.
    const std::string prefix = ". " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(runtime) + "; ";
    int counter = 0;
    for (const auto& phase : plan.phaseList) {
        TranscriptPhase p;
        // The number is provisional until the phase proves to have an action. If the second of
        // three phases ends up empty, the third is named "2." as well.
        p.phase = fmt::format("{}. {}", counter + 1, localizedString(phase.phase));
        for (const auto& action : phase.actionList) {
            // An action without the key is dropped, whereas an empty predicate passes without
            // asking the settings.
            if (!action.action) continue;
            if (!action.action->empty() && !settings.answerPredicate(*action.action)) continue;
            if (action.commandList.empty()) continue;
            TranscriptAction a;
            a.action = action.action;
            a.infoMsg = action.infoMsg;
            a.statusViewClass = action.statusViewClass;
            // The order is fixed, since activeText takes the second entry. Symbols are replaced
            // after localizing, so those within a translation are filled in too.
            for (const char* suffix : {".pending", ".active", ".complete", ".error"})
                a.infoTexts.push_back(settings.replaceSymbolsInString(localizedString(action.infoMsg + suffix)));
            for (const auto& command : action.commandList) {
                TranscriptCommand c;
                c.infoMsg = settings.replaceSymbolsInString(command.infoMsg);
                c.parseMethod = command.parseMethod;
                c.tokens = substituteTokens(command.command, table, out.necessaryFiles);
                // Added after substitution as a literal of its own, so nothing in the runtime's
                // path is taken for a symbol or a placeholder.
                c.tokens.insert(c.tokens.begin(), Token{TokenType::literal, prefix});
                c.command = Command::text(c.tokens);
                a.commandList.push_back(std::move(c));
            }
            p.actionList.push_back(std::move(a));
        }
        // A phase with nothing left to run is left out and its number goes to the next one.
        if (p.actionList.empty()) continue;
        ++counter;
        out.phaseList.push_back(std::move(p));
    }
    return out;
}
