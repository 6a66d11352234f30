#pragma once
// What the command processor needs of a run's execution context: fill the
// run-time placeholders "\(name)" of a command against the volumes as they are
// now, and describe its state for the diagnostics text of a failed command.
// The execution context of a run implements it; tests use small resolvers of
// their own.
//
// A prepared command comes in tokens: literal text (the plan's own text with
// the session symbols' values in place) and the placeholders the plan itself
// wrote. Only those are filled, so a "\(" inside a volume name or a path that
// preparation put in is text like the rest of the name; and every value goes in
// as one complete single-quoted shell word.
#include "platform/base/MLError.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class MLSessionSettings;

enum class TokenType { symbol, literal };

struct Token {
    TokenType type;
    std::string value;
    // The value.
    std::string description() const { return value; }
    // "Symbol : “value”" or "Literal: “value”".
    std::string debugDescription() const;
};

// A command text split into literal text and placeholder names.
class Command {
public:
    explicit Command(std::string command) : command(std::move(command)) {}
    std::string command;
    // Literals and placeholders in order. A placeholder whose parentheses do
    // not close before the end of the text is a symbol token of the raw text
    // from its backslash on, which no resolver has, so the command fails.
    std::vector<Token> tokenize() const;
    // The tokens as text again: literals as they are, placeholders as "\(name)".
    static std::string text(const std::vector<Token>& tokens);
};

class PlaceholderResolver {
public:
    virtual ~PlaceholderResolver() = default;
    // The command with every placeholder token replaced by its value, or the
    // error that names why not (domain "ExecutionContext", code 1). Called on
    // the command queue.
    virtual std::expected<std::string, MLError> resolveSymbolsWithTokens(const std::vector<Token>& tokens) = 0;
    // The same for a text whose every "\(name)" is its author's own (a plan's
    // command as written, never one with values put in).
    std::expected<std::string, MLError> resolveSymbolsWithCommand(const std::string& command) {
        return resolveSymbolsWithTokens(Command(command).tokenize());
    }
    // "- source reference: ..." with every placeholder's current value.
    virtual std::string debugDescription() = 0;

    // The tokens joined: literals as they are, each placeholder as the value
    // `valueOf` gives for its name, written as one single-quoted shell word; the
    // first error `valueOf` answers fails the whole.
    using ValueOf = std::function<std::expected<std::string, MLError>(const std::string& name)>;
    static std::expected<std::string, MLError> fillPlaceholders(const std::vector<Token>& tokens,
                                                                const ValueOf& valueOf);

    // How a run gets its context from the current settings document (none when
    // the document lacks a source or target reference). The application sets
    // the execution context's maker; without one no context can be made.
    using Factory = std::function<std::shared_ptr<PlaceholderResolver>(const std::shared_ptr<MLSessionSettings>&)>;
    static void setFactory(Factory factory);
    static std::shared_ptr<PlaceholderResolver> makeForSettings(const std::shared_ptr<MLSessionSettings>& settings);
};
