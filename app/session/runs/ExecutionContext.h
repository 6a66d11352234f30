#pragma once
// The execution context of one copy run: the source and target references of
// the settings document, and the run-time placeholders "\(source.mountPath)",
// "\(target.bsdName)" ... filled against the volumes as they are when each
// command is sent (a target erased by an earlier command comes back under a new
// device name; an image is attached by one).
//
//   auto context = ExecutionContext::initWithSettings(document);
//   auto text = context->resolveSymbolsWithCommand("ls \\(target.mountPath)/x");
#include "app/session/ports/PlaceholderResolver.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLVolumeReference.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ExecutionContext : public PlaceholderResolver {
public:
    using Resolver = std::function<std::optional<std::string>()>;

    // None (with an error line) when the document lacks a source or target reference.
    static std::shared_ptr<ExecutionContext> initWithSettings(const std::shared_ptr<MLSessionSettings>& settings);
    // Makes this the maker of every run's context.
    static void installAsFactory();

    ExecutionContext(MLVolumeReference sourceRef, MLVolumeReference targetRef,
                     std::shared_ptr<MLSessionSettings> settings);

    // Each value as one single-quoted shell word; a value with a "\(" in it
    // stays as it is.
    std::expected<std::string, MLError> resolveSymbolsWithTokens(const std::vector<Token>& tokens) override;
    std::string debugDescription() override;
    // "Execution context - source: ..., target: ...".
    std::string description() const;

    const MLVolumeReference& sourceRef() const { return sourceRef_; }
    const MLVolumeReference& targetRef() const { return targetRef_; }
    const MLDiskVolume::Ptr& source() const { return source_; }
    const MLDiskVolume::Ptr& target() const { return target_; }
    // Name → resolver, the source's members first (built on first use). Each
    // answers the member's plain value, which resolution quotes.
    const std::vector<std::pair<std::string, Resolver>>& symbolResolvers();

private:
    std::expected<std::string, MLError> fail(const std::string& message);
    void buildResolvers();

    MLVolumeReference sourceRef_;
    MLVolumeReference targetRef_;
    MLDiskVolume::Ptr source_;
    MLDiskVolume::Ptr target_;
    std::shared_ptr<MLSessionSettings> settings_;
    std::vector<std::pair<std::string, Resolver>> symbolResolvers_;
};
