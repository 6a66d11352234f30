#pragma once
// What the command processor needs of a run's execution context: fill the
// run-time placeholders "\(name)" of a command against the volumes as they are
// now, and describe its state for the diagnostics text of a failed command.
// The execution context of a run implements it; tests use small resolvers of
// their own.
#include "platform/MLError.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

class MLSessionSettings;

class MLPlaceholderResolver {
public:
    virtual ~MLPlaceholderResolver() = default;
    // The command with every placeholder replaced, or the error that names why
    // not (domain "ExecutionContext", code 1). Called on the command queue.
    virtual std::expected<std::string, MLError> resolveSymbolsWithCommand(const std::string& command) = 0;
    // "- source reference: ..." with every placeholder's current value.
    virtual std::string debugDescription() = 0;

    // How a run gets its context from the current settings document (none when
    // the document lacks a source or target reference). The application sets
    // the execution context's maker; without one no context can be made.
    using Factory = std::function<std::shared_ptr<MLPlaceholderResolver>(const std::shared_ptr<MLSessionSettings>&)>;
    static void setFactory(Factory factory);
    static std::shared_ptr<MLPlaceholderResolver> makeForSettings(const std::shared_ptr<MLSessionSettings>& settings);
};
