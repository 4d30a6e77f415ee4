#include "private/Log.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "private/Sas.h"
#include "private/Utf.h"

namespace corvell {

namespace {
// Shorter texts would mask ordinary words; a secret that short is no secret.
constexpr std::size_t kMinSecretLength = 3;
// Signatures kept per owner: the current token's and the one it replaced.
constexpr std::size_t kSignaturesPerOwner = 2;

std::string PercentDecode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string LowerHexEscapes(std::string text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%') continue;
        text[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
        text[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
    }
    return text;
}

std::string WithoutPadding(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// The bytes a base64 text stands for (standard alphabet, padding optional);
// empty when it is no base64.
std::string Base64Decode(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string bytes;
    unsigned bits = 0, count = 0;
    for (const char c : text) {
        const int v = value(c);
        if (v < 0) return {};
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

std::string Hex(std::string_view bytes, const char* digits) {
    std::string out;
    for (const char b : bytes) {
        out.push_back(digits[static_cast<unsigned char>(b) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(b) & 0xF]);
    }
    return out;
}

// Every spelling in which a base64 signature can reach a text: as given,
// plain, without padding, percent-encoded, base64url, and its bytes in hex.
std::vector<std::string> SignatureSpellings(std::string_view signature) {
    const std::string plain = PercentDecode(signature);
    std::string url = WithoutPadding(plain);
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    const std::string encoded = PercentEncode(plain);
    const std::string bytes = Base64Decode(plain);
    return {std::string(signature),
            plain,
            WithoutPadding(plain),
            encoded,
            LowerHexEscapes(encoded),
            PercentEncode(WithoutPadding(plain)),
            url,
            Hex(bytes, "0123456789abcdef"),
            Hex(bytes, "0123456789ABCDEF")};
}

// A text a service quoted, with the escapes it may have put into a token
// undone: JSON's "\/" and "\u00XX", and numeric and a few named character
// references of HTML and XML, for ASCII characters.
std::string Unescaped(std::string_view text) {
    static const std::pair<std::string_view, char> kNamed[] = {
        {"&plus;", '+'}, {"&sol;", '/'}, {"&equals;", '='}, {"&percnt;", '%'}, {"&amp;", '&'}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (rest.substr(0, 2) == "\\/") {
            out.push_back('/');
            ++i;
            continue;
        }
        if (rest.size() >= 6 && (rest.substr(0, 4) == "\\u00" || rest.substr(0, 4) == "\\U00") &&
            std::isxdigit(static_cast<unsigned char>(rest[4])) && std::isxdigit(static_cast<unsigned char>(rest[5]))) {
            const int code = std::stoi(std::string(rest.substr(4, 2)), nullptr, 16);
            if (code >= 0x20 && code < 0x7F) {
                out.push_back(static_cast<char>(code));
                i += 5;
                continue;
            }
        }
        if (rest.size() >= 4 && rest[0] == '&' && rest[1] == '#') {
            const bool hex = rest[2] == 'x' || rest[2] == 'X';
            const std::size_t digitsAt = hex ? 3 : 2;
            const std::size_t end = rest.find(';', digitsAt);
            if (end != std::string_view::npos && end > digitsAt && end - digitsAt <= 6) {
                const std::string digits(rest.substr(digitsAt, end - digitsAt));
                const bool valid = std::all_of(digits.begin(), digits.end(), [&](char c) {
                    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : std::isdigit(static_cast<unsigned char>(c)) != 0;
                });
                const int code = valid ? std::stoi(digits, nullptr, hex ? 16 : 10) : 0;
                if (code >= 0x20 && code < 0x7F) {
                    out.push_back(static_cast<char>(code));
                    i += end;
                    continue;
                }
            }
        }
        bool named = false;
        for (const auto& [name, c] : kNamed) {
            if (rest.substr(0, name.size()) == name) {
                out.push_back(c);
                i += name.size() - 1;
                named = true;
                break;
            }
        }
        if (!named) out.push_back(text[i]);
    }
    return out;
}

bool IsBreak(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The end of secret in text when it starts at text[at], else npos: a "+" of
// the secret also matches a space (a form decoder's reading), and blanks and
// line breaks within the text are passed over (a re-wrapped token).
std::size_t MatchLoosely(std::string_view text, std::size_t at, std::string_view secret) {
    std::size_t i = at;
    for (std::size_t j = 0; j < secret.size(); ++j) {
        if (i < text.size() && secret[j] == '+' && text[i] == ' ') {
            ++i;
            continue;
        }
        if (j > 0)
            while (i < text.size() && IsBreak(text[i])) ++i;
        if (i >= text.size() || text[i] != secret[j]) return std::string_view::npos;
        ++i;
    }
    return i;
}

bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

// Where a token or a value quoted in a text ends.
bool IsDelimiter(char c, bool stopAtAmpersand) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ';' ||
           c == ',' || c == ')' || c == ']' || (stopAtAmpersand && c == '&');
}

// Replaces, after every occurrence of word (lower case), what follows it up to
// a delimiter with "***". A word directly followed by itself again (the
// "SharedAccessSignature=SharedAccessSignature sr=..." of a connection string)
// is skipped over first.
void MaskAfter(std::string& text, std::string_view word, bool stopAtAmpersand, std::string_view separators) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        while (at < text.size() && !StartsWithIgnoringCase(text, at, word)) ++at;
        if (at >= text.size()) return;
        std::size_t start = at + word.size();
        while (true) {
            while (start < text.size() && separators.find(text[start]) != std::string_view::npos) ++start;
            if (!StartsWithIgnoringCase(text, start, word)) break;
            start += word.size();
        }
        std::size_t end = start;
        while (end < text.size() && !IsDelimiter(text[end], stopAtAmpersand)) ++end;
        if (end > start) text.replace(start, end - start, "***");
        pos = start + (end > start ? 3 : 0);
    }
}

}  // namespace

void Log::AddSecret(std::string_view secret) {
    if (secret.size() < kMinSecretLength) return;
    if (std::find(m_secrets.begin(), m_secrets.end(), secret) != m_secrets.end()) return;
    m_secrets.emplace_back(secret);
    const std::string encoded = PercentEncode(secret);
    if (encoded != secret) {
        m_secrets.push_back(encoded);
        m_secrets.push_back(LowerHexEscapes(encoded));
    }
    Rebuild();
}

void Log::AddSignature(std::uint64_t owner, std::string_view signature) {
    if (signature.size() < kMinSecretLength) return;
    auto& kept = m_signatures[owner];
    std::vector<std::string> spellings = SignatureSpellings(signature);
    if (!kept.empty() && kept.back() == spellings) return;
    kept.push_back(std::move(spellings));
    while (kept.size() > kSignaturesPerOwner) kept.pop_front();
    Rebuild();
}

void Log::DropSignatures(std::uint64_t owner) {
    if (m_signatures.erase(owner) > 0) Rebuild();
}

void Log::Rebuild() {
    m_masks = m_secrets;
    for (const auto& [owner, kept] : m_signatures) {
        for (const auto& spellings : kept) m_masks.insert(m_masks.end(), spellings.begin(), spellings.end());
    }
    m_masks.erase(std::remove_if(m_masks.begin(), m_masks.end(),
                                 [](const std::string& s) { return s.size() < kMinSecretLength; }),
                  m_masks.end());
    // Longest first, so that a secret containing another is masked whole.
    std::sort(m_masks.begin(), m_masks.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    m_masks.erase(std::unique(m_masks.begin(), m_masks.end()), m_masks.end());
}

std::string Log::Mask(std::string text) const {
    for (const auto& secret : m_masks) {
        std::size_t pos = 0;
        while ((pos = text.find(secret, pos)) != std::string::npos) {
            text.replace(pos, secret.size(), "***");
            pos += 3;
        }
    }
    // Secrets this instance never saw: tokens and keys quoted by their names.
    MaskAfter(text, "sharedaccesssignature", false, " =:\"'");
    MaskAfter(text, "sig=", true, "");
    MaskAfter(text, "sharedaccesskey=", false, "");
    return text;
}

std::string Log::MaskLoosely(std::string text) const {
    for (const auto& secret : m_masks) {
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text[at] != secret[0]) continue;
            const std::size_t end = MatchLoosely(text, at, secret);
            if (end == std::string::npos) continue;
            text.replace(at, end - at, "***");
            at += 2;
        }
    }
    return text;
}

std::string Log::Quote(std::string_view text) const { return Shorten(Mask(MaskLoosely(Unescaped(text)))); }

void Log::Error(std::string_view text) {
    if (!m_logger) return;
    const std::u16string record = ToUtf16(Mask(std::string(text)));
    m_logger->LogError(record.c_str());
}

void Log::Info(std::string_view text) {
    if (!InfoEnabled()) return;
    const std::u16string record = ToUtf16(Mask(std::string(text)));
    m_logger->LogInfo(record.c_str());
}

bool Log::InfoEnabled() const { return m_logger && m_logger->IsInfoEnabled(); }

}  // namespace corvell
