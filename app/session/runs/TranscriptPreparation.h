#pragma once
// Preparing a copy plan for one settings document: phases numbered and
// localized, inactive actions and empty phases dropped, the four texts of every
// action filled in, the session symbols substituted into every command (one
// pass over the command as the plan wrote it, longest name first, so that an
// inserted value is never searched again, for symbols or for run-time
// placeholders), every command made to source the bundle's shell runtime, and
// the files the commands need collected.
//
//   MLTranscript prepared = TranscriptPreparation::prepare(plan, *document, runtimePath);
#include "app/session/runs/MLTranscript.h"
#include "app/session/settings/MLSessionSettings.h"

#include <string>
#include <vector>

class TranscriptPreparation {
public:
    TranscriptPreparation() = delete;

    // The plan prepared against `settings` (its symbol table rebuilt now).
    // `runtimePath` is the shell runtime every command sources first.
    static MLTranscript prepare(const MLTranscript& plan, MLSessionSettings& settings, const std::string& runtimePath);

    // Substitutes the table's symbols into a command: literal, case-sensitive,
    // longest name first, in one pass over `text`, outside the run-time
    // placeholders "\(name)" the text has; those are the symbol tokens of the
    // answer. For each name that begins with "_" and ends with ".'Path" or ".~Path"
    // (a file the command needs) and occurs in the text, the path itself (the value
    // of the name's ".Path" form) is appended to `necessary`, once per name and
    // command.
    static std::vector<Token> substituteTokens(const std::string& text, const MLSessionSettings::SymbolTable& table,
                                               std::vector<std::string>& necessary);
    // The same as text (the placeholders written as "\(name)").
    static std::string substituteCommand(const std::string& text, const MLSessionSettings::SymbolTable& table,
                                         std::vector<std::string>& necessary);

    // The bundle's shell runtime (Resources/.runtime.sh); "" when the bundle has none.
    static std::string runtimePath();
};
