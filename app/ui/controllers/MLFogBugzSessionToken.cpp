/*
 * Downloads the support token, deciphers it and has the tracker check it before the delegate is
 * told of success. The control runs from retrieveToken() through the reply's handler to
 * validateSession(), whose post answers through the two httpPost methods. token_ is already set
 * while that check runs, so isValid() alone does not show that the tracker has accepted it.
 * Neither the download nor the post keeps this object alive; if its owner drops it, the delegate
 * hears nothing more.
 */
#include "app/ui/controllers/MLFogBugzSessionToken.h"

#include "app/ui/controllers/MakerServers.h"
#include "foundation/AES128.h"
#include "foundation/Log.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <fmt/format.h>

#include <chrono>

namespace {

const Log& log() {
    static const Log l = LogFactory::delegate("MLFogBugzTokenSession");
    return l;
}

// A fixed set of characters, independent of the locale and, unlike std::isspace, defined for
// negative char values too.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::shared_ptr<MLFogBugzSessionToken> MLFogBugzSessionToken::sessionToken() {
    return std::make_shared<MLFogBugzSessionToken>();
}

MLFogBugzSessionToken::MLFogBugzSessionToken() = default;

std::string MLFogBugzSessionToken::description() const {
    return fmt::format("<MLFogBugzSessionToken: {}>", token_ ? "token held" : "no token");
}

std::string MLFogBugzSessionToken::withoutToken(std::string text) const {
    // An empty token would be found at every position, and the loop below would never end.
    if (!token_ || token_->empty()) return text;
    // The search goes on after the 7 characters of "<token>", so a token that is itself part of
    // that word is not replaced again and again. With the token "abc", "x=abc&y=abc" becomes
    // "x=<token>&y=<token>".
    for (size_t at = text.find(*token_); at != std::string::npos; at = text.find(*token_, at + 7))
        text.replace(at, token_->size(), "<token>");
    return text;
}

std::optional<std::string> MLFogBugzSessionToken::decipherToken(std::string_view body, std::string_view keyHex,
                                                                std::string_view ivHex) {
    auto key = AES128::optionalDataWithHexString(keyHex);
    auto iv = AES128::optionalDataWithHexString(ivHex);
    auto cipher = AES128::base64DecodeIgnoringUnknown(body);
    // AES-128 takes a key and an IV of 16 bytes each, which is 32 hexadecimal digits.
    if (!key || key->size() != 16 || !iv || iv->size() != 16 || !cipher || cipher->empty()) return std::nullopt;
    auto plain = AES128::AES128DecryptedDataWithKey(*cipher, *key, &*iv);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // Narrows the range from both ends: two spaces, "abc" and a line end give first 2 and last 5,
    // so "abc" remains. Text of blanks alone leaves first equal to last and counts as no token.
    size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    text = text.substr(first, last - first);
    if (text.empty()) return std::nullopt;
    return text;
}

void MLFogBugzSessionToken::fail(const MLError& error) {
    if (auto d = delegate_.lock()) d->sessionDidFailWithError(*this, error);
}

void MLFogBugzSessionToken::retrieveToken(std::weak_ptr<MLFogBugzSessionTokenDelegate> delegate) {
    delegate_ = std::move(delegate);
    QUrl url = MakerServers::serviceURL(MakerServers::supportTokenHost(), kTokenPath);
    if (!url.isValid()) {
        log().error(fmt::format("{} - ***CONNECTION FAILED***", "retrieveToken:"));
        log().error(fmt::format("error: {}", "the token host's address is not valid"));
        fail(MLError("MLFogBugzSession", -1000, "Failed to establish Internet connection."));
        return;
    }
    QNetworkReply* reply = MakerServers::network().get(MakerServers::request(url, std::chrono::seconds(10), true));
    QObject::connect(reply, &QNetworkReply::finished,
                     [weak = std::weak_ptr<MLFogBugzSessionToken>(shared_from_this()), reply] {
                         // Done before the owner check, so the reply is released even when this
                         // object is gone.
                         reply->deleteLater();
                         auto self = weak.lock();
                         if (!self) return;
                         if (!succeeded(*reply)) {
                             self->fail(connectionError(*reply));
                             return;
                         }
                         // Stored before validation because withoutToken() needs it to blank the
                         // token in whatever the check logs.
                         self->token_ = decipherToken(reply->readAll().toStdString(), MakerServers::supportTokenKey(),
                                                      MakerServers::supportTokenIV());
                         if (!self->token_) {
                             log().error("The support token file cannot be deciphered");
                             self->fail(MLError("MLFogBugzSessionToken", -1001, "Public support token is invalid"));
                             return;
                         }
                         self->validateSession(*self->token_);
                     });
}

// The argument may refer to token_ itself. It is copied into the fields first, because a post that
// cannot start calls httpPostDidFailWithError() at once, and that clears token_.
void MLFogBugzSessionToken::validateSession(const std::string& token) {
    FormFields fields{{"cmd", std::string("viewPriority")}, {"ixPriority", std::string("3")}, {"token", token}};
    validation_ = MLFogBugzHTTPPost::postWithPayload(fields, weak_from_this());
}

void MLFogBugzSessionToken::httpPostDidFinishPost(MLFogBugzHTTPPost&, const std::string& response) {
    validation_.reset();
    // The tracker's refusal arrives with a successful HTTP status, so it is recognised by its
    // text.
    if (response.find("error code=\"3\"") != std::string::npos) {
        // Has to come before token_ is cleared; afterwards withoutToken() would return the answer
        // unchanged and the token could reach the log.
        log().error(fmt::format("Public support token error - httpPost response = {}", withoutToken(response)));
        token_.reset();
        fail(MLError("MLFogBugzSessionToken", -1001, "Public support token is invalid"));
        return;
    }
    if (auto d = delegate_.lock())
        d->sessionDidRetrieveToken(*this, token_.value_or(""));
    else
        log().error(
            fmt::format("{}, delegate does not support session:didRetrieveToken: method", "httpPost:didFinishPost:"));
}

void MLFogBugzSessionToken::httpPostDidFailWithError(MLFogBugzHTTPPost&, const MLError& error) {
    validation_.reset();
    // Logged while token_ is still held, for the same reason as a refusal.
    log().error(fmt::format("httpPost failed with error: {}", withoutToken(error.describe())));
    // A token that could not be checked is not offered for a case.
    token_.reset();
    fail(MLError("MLFogBugzSessionToken", -1001, "Failed while trying to validate public token"));
}
