/*
 * Splits a command into tokens, turns tokens back into text, and fills placeholders with quoted
 * values from a callback. Literal text passes through unquoted, so the split decides what gets
 * escaped. The process-wide factory that makes resolvers is kept here too, behind its own mutex.
 */
#include "app/session/ports/PlaceholderResolver.h"

#include "foundation/MLPathUtilities.h"

#include <mutex>

std::string Token::debugDescription() const {
    return std::string(type == TokenType::symbol ? "Symbol :" : "Literal:") + " \u201c" + value + "\u201d";
}

// For "cp \(src) /x" the tokens are literal "cp ", symbol "src" and literal " /x". An empty "\()"
// yields no token, so text() can't bring it back.
std::vector<Token> Command::tokenize() const {
    std::vector<Token> tokens;
    const std::string& text = command;
    size_t pos = 0;
    for (;;) {
        size_t open = text.find("\\(", pos);
        if (open == std::string::npos) break;
        if (open > pos) tokens.push_back({TokenType::literal, text.substr(pos, open - pos)});
        int depth = 0;
        size_t close = std::string::npos;
        // The scan starts on the opening parenthesis itself, so depth is 1 before the name begins.
        // Nested pairs stay in the name: "\(a(b))" gives "a(b)".
        for (size_t i = open + 1; i < text.size(); ++i) {
            if (text[i] == '(')
                ++depth;
            else if (text[i] == ')' && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close == std::string::npos) {
            tokens.push_back({TokenType::symbol, text.substr(open)});
            return tokens;
        }
        std::string name = text.substr(open + 2, close - open - 2);
        if (!name.empty()) tokens.push_back({TokenType::symbol, name});
        pos = close + 1;
    }
    if (pos < text.size()) tokens.push_back({TokenType::literal, text.substr(pos)});
    return tokens;
}

std::string Command::text(const std::vector<Token>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        // An unclosed placeholder is its raw text already.
        if (t.type == TokenType::literal || t.value.starts_with("\\("))
            out += t.value;
        else
            out += "\\(" + t.value + ")";
    }
    return out;
}

std::expected<std::string, MLError> PlaceholderResolver::fillPlaceholders(const std::vector<Token>& tokens,
                                                                          const ValueOf& valueOf) {
    std::string out;
    for (const auto& token : tokens) {
        if (token.type == TokenType::literal) {
            out += token.value;
            continue;
        }
        auto value = valueOf(token.value);
        // The partly built text is dropped here, so a caller gets a complete command or an error.
        if (!value) return std::unexpected(value.error());
        out += MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(*value);
    }
    return out;
}

// --- The execution context's maker ---

namespace {
std::mutex gFactoryMutex;
PlaceholderResolver::Factory gFactory;
}  // namespace

void PlaceholderResolver::setFactory(Factory factory) {
    std::lock_guard lk(gFactoryMutex);
    gFactory = std::move(factory);
}

std::shared_ptr<PlaceholderResolver> PlaceholderResolver::makeForSettings(
    const std::shared_ptr<MLSessionSettings>& settings) {
    // The factory is copied under the lock and called after it is released, so a factory may take
    // its time or call setFactory without deadlock.
    Factory f;
    {
        std::lock_guard lk(gFactoryMutex);
        f = gFactory;
    }
    return f ? f(settings) : nullptr;
}
