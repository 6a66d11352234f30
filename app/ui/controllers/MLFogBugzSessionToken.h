#pragma once
// The issue tracker's public support token: fetched as an enciphered static
// file ("/tallowbrook/Mirrorlark/supportToken" on the maker's file host:
// Base64 of AES-128-CBC with PKCS#7 padding, key and IV settings of the
// application), deciphered and checked against the tracker at once. The
// token is never written to a log: texts that are logged have it blanked.
//
//   auto token = MLFogBugzSessionToken::sessionToken();
//   token->retrieveToken(weakDelegate);   // ... sessionDidRetrieveToken / sessionDidFailWithError
//
// A token the tracker refuses, or that cannot be checked, is cleared.
#include "app/ui/controllers/MLFogBugzHTTPPost.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class MLFogBugzSessionToken;

class MLFogBugzSessionTokenDelegate {
public:
    virtual ~MLFogBugzSessionTokenDelegate() = default;
    virtual void sessionDidRetrieveToken(MLFogBugzSessionToken&, const std::string& /*token*/) {}
    virtual void sessionDidFailWithError(MLFogBugzSessionToken&, const MLError& /*error*/) {}
};

class MLFogBugzSessionToken : public MLFogBugzHTTPPostDelegate,
                              public std::enable_shared_from_this<MLFogBugzSessionToken> {
public:
    static constexpr const char* kTokenPath = "/tallowbrook/Mirrorlark/supportToken";

    static std::shared_ptr<MLFogBugzSessionToken> sessionToken();
    MLFogBugzSessionToken();

    // Starts the download; the delegate (held weakly) hears the outcome.
    void retrieveToken(std::weak_ptr<MLFogBugzSessionTokenDelegate> delegate);
    // Posts the validation fields for the token.
    void validateSession(const std::string& token);
    // While a token text is held.
    bool isValid() const { return token_.has_value(); }
    const std::optional<std::string>& token() const { return token_; }
    // What the object is, for logs: never the token itself.
    std::string description() const;
    // The text with every occurrence of the token blanked (for logs).
    std::string withoutToken(std::string text) const;

    // The token a token file holds: its Base64 text (other characters
    // skipped) deciphered with the key and IV (hexadecimal), trimmed of
    // white space at both ends; none when any step fails.
    static std::optional<std::string> decipherToken(std::string_view body, std::string_view keyHex,
                                                    std::string_view ivHex);

    // MLFogBugzHTTPPostDelegate (the validation's answer)
    void httpPostDidFinishPost(MLFogBugzHTTPPost&, const std::string& response) override;
    void httpPostDidFailWithError(MLFogBugzHTTPPost&, const MLError& error) override;

private:
    void fail(const MLError& error);
    std::optional<std::string> token_;
    std::weak_ptr<MLFogBugzSessionTokenDelegate> delegate_;
    std::shared_ptr<MLFogBugzHTTPPost> validation_;
};
