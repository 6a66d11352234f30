/*
 * Wraps one path and asks the disk about it with lstat on each call, so a node caches neither name
 * nor kind. What it keeps is a map of child nodes, keyed by file name. children() refills that map
 * when it is unread or marked dirty, then sorts a list of it by displayName() through precedes(),
 * which uses one shared ICU collator. invalidateChildren() only sets marks.
 */
#include "app/ui/controllers/FileSystemNode.h"

#include "app/session/documents/DocumentControllerBase.h"
#include "app/session/settings/MLSessionSettings.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Folders the desktop opens as one thing rather than as a folder.
bool isPackageExtension(const std::string& ext) {
    return ext == ".app" || ext == ".sparsebundle" || ext == std::string(".") + MLSessionSettings::kPackageExtension;
}

// Built on first use and kept for the life of the process. Null when ICU cannot make a collator;
// precedes() then compares bytes.
const icu::Collator* browserCollator() {
    static const icu::Collator* collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C locale's collation is code-point order, case first: the
        // language-neutral one reads names as people do.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        icu::Collator* c = icu::Collator::createInstance(locale, status);
        if (U_FAILURE(status)) {
            delete c;
            return static_cast<icu::Collator*>(nullptr);
        }
        // Secondary strength leaves case and width out of the comparison;
        // numeric collation reads digits as numbers (file2 before file10).
        c->setStrength(icu::Collator::SECONDARY);
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return static_cast<icu::Collator*>(c);
    }();
    return collator;
}

}  // namespace

FileSystemNode::Ptr FileSystemNode::initWithPath(const std::string& path) {
    return Ptr(new FileSystemNode(path.empty() ? std::string("/") : path));
}

std::string FileSystemNode::URL() const { return fileURLStringForPath(path_, isDirectory()); }

std::string FileSystemNode::description() const {
    char self[32];
    std::snprintf(self, sizeof self, "<FileSystemNode: %p>", static_cast<const void*>(this));
    return std::string(self) + " - " + URL();
}

std::string FileSystemNode::displayName() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return std::strerror(errno);
    if (path_ == "/") return "/";
    return fs::path(path_).filename().string();
}

bool FileSystemNode::isDirectory() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileSystemNode::isPackage() const { return isDirectory() && isPackageExtension(fs::path(path_).extension()); }

bool FileSystemNode::precedes(const std::string& a, const std::string& b) {
    if (const auto* c = browserCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        // A failed comparison and an equal one both fall through to the byte order below. For
        // "file2" and "file10" the collator weighs 2 against 10 and the answer is true; "a" and
        // "A" come out equal, and as 'A' is 0x41 and 'a' 0x61, "A" goes first.
        auto r = c->compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                icu::StringPiece(b.data(), int32_t(b.size())), status);
        if (U_SUCCESS(status) && r != UCOL_EQUAL) return r == UCOL_LESS;
    }
    // Names the collator holds equal ("a" and "A") still come in one order.
    return a < b;
}

std::vector<FileSystemNode::Ptr> FileSystemNode::children() {
    if (!haveChildren_ || childrenDirty_) {
        std::map<std::string, Ptr> fresh;
        std::error_code ec;
        // With an error_code the iteration ends instead of throwing: a path that cannot be opened
        // gives no entries, and that result too is kept until the next invalidation.
        for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            auto old = internalChildren_.find(name);
            // A reused node keeps its subtree and its own dirty mark, so its folder is reread once
            // its own children() is called.
            fresh[name] = old != internalChildren_.end() ? old->second : initWithPath(it->path().string());
        }
        internalChildren_ = std::move(fresh);
        haveChildren_ = true;
        childrenDirty_ = false;
    }
    std::vector<std::pair<std::string, Ptr>> named;
    named.reserve(internalChildren_.size());
    // Names are taken once, before sorting: displayName() calls lstat, and a name that changed
    // during the sort would upset the ordering.
    for (const auto& [name, node] : internalChildren_) named.emplace_back(node->displayName(), node);
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& x, const auto& y) { return precedes(x.first, y.first); });
    std::vector<Ptr> out;
    out.reserve(named.size());
    for (auto& [name, node] : named) out.push_back(std::move(node));
    return out;
}

// The recursion follows nodes already made, so it stops at a folder that was never read.
void FileSystemNode::invalidateChildren() {
    childrenDirty_ = true;
    for (const auto& [name, node] : internalChildren_) node->invalidateChildren();
}
