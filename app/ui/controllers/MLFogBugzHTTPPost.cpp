/*
 * Builds a multipart form body in memory and posts it, then passes the answer or an error to the
 * delegate. postHTTPRequest() first picks a boundary that is absent from the fields, then builds
 * the body with it, and sends only if both steps and the address are good. A failure before
 * sending reaches the delegate inside the call itself; later outcomes come from the reply's
 * finished signal.
 */
#include "app/ui/controllers/MLFogBugzHTTPPost.h"

#include "app/ui/controllers/MakerServers.h"
#include "foundation/Log.h"
#include "platform/base/Posix.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <fmt/format.h>

#include <chrono>
#include <random>

namespace {

const Log& log() {
    static const Log l = LogFactory::delegate("MLFogBugzHTTPPost");
    return l;
}

// What a field carries, as it goes into the body; none for an unreadable file.
std::optional<std::string> contentOf(const FormValue& value) {
    if (auto* text = std::get_if<std::string>(&value)) return *text;
    if (auto* data = std::get_if<FormData>(&value)) return data->bytes;
    // FormFile is the one alternative left here; a further type added to FormValue needs its own
    // branch above, or std::get throws.
    auto bytes = platform::readFile(std::get<FormFile>(value).path);
    if (!bytes) return std::nullopt;
    return *bytes;
}

}  // namespace

MLFogBugzHTTPPost::MLFogBugzHTTPPost() = default;

// Collects names and contents first, because a boundary that occurred inside one of them would end
// that part too early for the receiver. None means a file could not be read.
std::optional<std::string> MLFogBugzHTTPPost::boundaryForFields(const FormFields& fields) {
    std::vector<std::string> contents;
    for (const auto& [name, value] : fields) {
        auto c = contentOf(value);
        if (!c) return std::nullopt;
        contents.push_back(name);
        contents.push_back(std::move(*c));
    }
    auto occurs = [&](const std::string& b) {
        for (const auto& c : contents)
            if (c.find(b) != std::string::npos) return true;
        return false;
    };
    std::string boundary = kBoundary;
    std::mt19937_64 random{std::random_device{}()};
    while (occurs(boundary)) boundary = fmt::format("{}{:016x}", kBoundary, random());
    return boundary;
}

// Each part is a "--boundary" line, its headers, an empty line, the content and a line end;
// "--boundary--" closes the body. A field "cmd" with the text "new" has only the
// Content-Disposition header, while files and data also get a file name and a content type. The
// caller has to pass a boundary that does not occur in the content, as this is not checked here.
std::optional<std::string> MLFogBugzHTTPPost::dataForPOSTWithDictionary(const FormFields& fields,
                                                                        const std::string& boundary) {
    std::string body;
    for (const auto& [name, value] : fields) {
        body += fmt::format("--{}\r\n", boundary);
        auto content = contentOf(value);
        // One unreadable file drops the whole body, so no post goes out with an attachment left
        // out.
        if (!content) return std::nullopt;
        if (std::holds_alternative<std::string>(value)) {
            body += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", name);
        } else {
            std::string file =
                std::holds_alternative<FormFile>(value) ? std::get<FormFile>(value).path.filename().string() : name;
            body += fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n", name, file);
            body += "Content-Type: application/octet-stream\r\n\r\n";
        }
        body += *content;
        body += "\r\n";
    }
    body += fmt::format("--{}--\r\n", boundary);
    return body;
}

std::shared_ptr<MLFogBugzHTTPPost> MLFogBugzHTTPPost::postWithPayload(
    const FormFields& fields, std::weak_ptr<MLFogBugzHTTPPostDelegate> delegate) {
    // postHTTPRequest() calls shared_from_this(), which needs the post to be owned by a shared_ptr
    // already.
    auto post = std::make_shared<MLFogBugzHTTPPost>();
    post->postHTTPRequest(fields, std::move(delegate));
    return post;
}

// Runs before postHTTPRequest() returns, so a delegate must be ready to hear the failure while it
// is still making the post. The reason goes to the log only; the delegate gets the same general
// error in either case.
void MLFogBugzHTTPPost::failToStart(const std::string& why) {
    log().error(fmt::format("{} - ***POST FAILED***", "postHTTPRequest:delegate:"));
    log().error(fmt::format("error: {}", why));
    MLError error("MLFogBugzSession", -1000, "Failed to establish Internet connection.");
    if (auto d = delegate_.lock()) d->httpPostDidFailWithError(*this, error);
}

void MLFogBugzHTTPPost::postHTTPRequest(const FormFields& fields, std::weak_ptr<MLFogBugzHTTPPostDelegate> delegate) {
    delegate_ = std::move(delegate);
    QUrl url = MakerServers::serviceURL(MakerServers::issueTrackerHost(), kAPIPath);
    auto boundary = boundaryForFields(fields);
    // No boundary means an unreadable file, so the missing body alone stands for both failures in
    // the test below.
    auto body = boundary ? dataForPOSTWithDictionary(fields, *boundary) : std::nullopt;
    if (!url.isValid() || !body) {
        failToStart(!url.isValid() ? "the tracker's address is not valid" : "an attachment cannot be read");
        return;
    }
    QNetworkRequest request = MakerServers::request(url, std::chrono::seconds(60), false);
    request.setRawHeader("Content-type", fmt::format("multipart/form-data; boundary={}", *boundary).c_str());
    QNetworkReply* reply = MakerServers::network().post(request, QByteArray::fromStdString(*body));
    QObject::connect(reply, &QNetworkReply::finished, [self = shared_from_this(), reply] {
        // The reply is sending this very signal, so it is left to the event loop to delete rather
        // than deleted here.
        reply->deleteLater();
        // Read before the status is checked, so responseAsString() also has the text of a failed
        // answer.
        self->response_ = reply->readAll().toStdString();
        auto d = self->delegate_.lock();
        if (!succeeded(*reply)) {
            if (d) d->httpPostDidFailWithError(*self, connectionError(*reply));
            return;
        }
        if (d)
            d->httpPostDidFinishPost(*self, self->responseAsString());
        else
            log().error(fmt::format("{}, delegate does not support httpPost:didFinishPost: method.",
                                    "connectionDidFinishLoading:"));
    });
}
