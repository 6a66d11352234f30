#pragma once
// One multipart form POST to the issue tracker's API ("/api.asp" on the
// tracker's host), its answer read as UTF-8 text. The answer counts only
// with an HTTP status of 2xx; anything else is a failure. The body's
// boundary is the usual one unless that occurs in the content, then a longer
// one that does not.
//
//   auto post = MLFogBugzHTTPPost::postWithPayload(fields, weakDelegate);
//
// The post keeps itself alive while its connection runs; its delegate is held
// weakly and hears exactly one of the two messages.
#include "platform/base/MLError.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class MLFogBugzHTTPPost;

// A form field's value: a text, a file (its bytes, named by its last path
// component) or data (named by the field).
struct FormFile {
    std::filesystem::path path;
};
struct FormData {
    std::string bytes;
};
using FormValue = std::variant<std::string, FormFile, FormData>;
// The fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, FormValue>>;

class MLFogBugzHTTPPostDelegate {
public:
    virtual ~MLFogBugzHTTPPostDelegate() = default;
    virtual void httpPostDidFinishPost(MLFogBugzHTTPPost&, const std::string& /*response*/) {}
    virtual void httpPostDidFailWithError(MLFogBugzHTTPPost&, const MLError& /*error*/) {}
};

class MLFogBugzHTTPPost : public std::enable_shared_from_this<MLFogBugzHTTPPost> {
public:
    static constexpr const char* kBoundary = "------------0xKhTmLbOuNdArY";
    static constexpr const char* kAPIPath = "/api.asp";

    // Makes a post and starts it.
    static std::shared_ptr<MLFogBugzHTTPPost> postWithPayload(const FormFields& fields,
                                                              std::weak_ptr<MLFogBugzHTTPPostDelegate> delegate);
    // The multipart body of the fields; none when a file cannot be read.
    static std::optional<std::string> dataForPOSTWithDictionary(const FormFields& fields, const std::string& boundary);
    // kBoundary, unless it occurs in a value, a file or data of the fields.
    static std::optional<std::string> boundaryForFields(const FormFields& fields);

    MLFogBugzHTTPPost();
    void postHTTPRequest(const FormFields& fields, std::weak_ptr<MLFogBugzHTTPPostDelegate> delegate);
    std::string responseAsString() const { return response_; }

private:
    void failToStart(const std::string& why);
    std::string response_;
    std::weak_ptr<MLFogBugzHTTPPostDelegate> delegate_;
};
