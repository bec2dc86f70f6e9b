/*
 * Masks secrets in a copy of the text in four passes. The caller's secret values go first, then
 * values after known query and header markers, then the text of secret XML elements, then the
 * string values of secret JSON keys. Each pass replaces a whole value with MASK whatever its
 * length. It resumes searching just after the mask, so each loop always moves forward.
 */
#include "api/log_redaction.h"

#include <cstring>

namespace AmazonLogRedaction {
namespace {

// Secret values shorter than this are not searched for: they would mask ordinary text.
constexpr size_t kMinSecretLength = 6;

// Markers whose value runs up to the next delimiter (query strings and header lines).
const char* const kValueMarkers[] = {
    "Signature=",
    "Signature%3D",
    "Signature%253D",
    "X-Amz-Security-Token=",
    "X-Amz-Security-Token%3D",
    "X-Amz-Security-Token%253D",
    "X-Amz-Security-Token: ",
    "x-amz-security-token:",
    "X-aws-ec2-metadata-token: ",
};
// A marked value ends at the first of these characters; ']' ends it inside a log line's bracketed
// field, so "[Signature=abc]" masks only abc.
const char* const kValueDelimiters = "&,; \"'<>\r\n]";
// Escaped separators that also end a value inside an encoded URL.
const char* const kEncodedDelimiters[] = {"%26", "%2526"};

// XML elements whose text is secret.
const char* const kSecretElements[] = {"SecretAccessKey", "SessionToken", "Token"};
// JSON keys whose string value is secret.
const char* const kSecretJsonKeys[] = {"\"SecretAccessKey\"", "\"Token\"", "\"SessionToken\""};

// An empty range is left alone, so a marker directly followed by a delimiter gains no mask.
void MaskRange(std::string& text, size_t begin, size_t end) {
    if (end > begin) text.replace(begin, end - begin, MASK);
}

void MaskMarkedValues(std::string& text) {
    for (const char* marker : kValueMarkers) {
        size_t pos = 0;
        const size_t length = std::strlen(marker);
        while ((pos = text.find(marker, pos)) != std::string::npos) {
            size_t begin = pos + length;
            size_t end = text.find_first_of(kValueDelimiters, begin);
            if (end == std::string::npos) end = text.size();
            // Example: in "Signature%3Dab%26X" no plain delimiter follows ab, so the %26 ends the
            // value, giving "Signature%3D****%26X".
            for (const char* encoded : kEncodedDelimiters) {
                size_t e = text.find(encoded, begin);
                if (e != std::string::npos && e < end) end = e;
            }
            MaskRange(text, begin, end);
            // The search restarts after the mask, not after the value's old end, because the
            // replacement changed the text's length.
            pos = begin + std::strlen(MASK);
        }
    }
}

// The opening tag includes "<", so <Token> does not match inside <SessionToken>;
// "<Token>abc</Token>" becomes "<Token>****</Token>".
void MaskXmlElements(std::string& text) {
    for (const char* element : kSecretElements) {
        const std::string open = std::string("<") + element + ">";
        const std::string close = std::string("</") + element + ">";
        size_t pos = 0;
        while ((pos = text.find(open, pos)) != std::string::npos) {
            size_t begin = pos + open.size();
            size_t end = text.find(close, begin);
            // Without a closing tag the value ends at the next tag, or at the end of a cut-off
            // text.
            if (end == std::string::npos) end = text.find('<', begin);
            if (end == std::string::npos) end = text.size();
            MaskRange(text, begin, end);
            pos = begin + std::strlen(MASK);
        }
    }
}

// Keys include their quotes, so "Token" does not match inside "SessionToken". Only a string value
// after the colon is masked, so "Token": null is passed over.
void MaskJsonValues(std::string& text) {
    for (const char* key : kSecretJsonKeys) {
        size_t pos = 0;
        const size_t length = std::strlen(key);
        while ((pos = text.find(key, pos)) != std::string::npos) {
            size_t colon = text.find_first_not_of(" \t\r\n", pos + length);
            if (colon == std::string::npos || text[colon] != ':') {
                pos += length;
                continue;
            }
            size_t quote = text.find_first_not_of(" \t\r\n", colon + 1);
            if (quote == std::string::npos || text[quote] != '"') {
                pos += length;
                continue;
            }
            size_t end = text.find('"', quote + 1);
            if (end == std::string::npos) end = text.size();
            MaskRange(text, quote + 1, end);
            pos = quote + 1 + std::strlen(MASK);
        }
    }
}

}  // namespace

std::string Redact(const std::string& text, const std::vector<std::string>& secrets) {
    std::string out = text;
    // Every occurrence of each long enough secret is replaced before the pattern passes run.
    for (const std::string& secret : secrets) {
        if (secret.size() < kMinSecretLength) continue;
        size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos) {
            out.replace(pos, secret.size(), MASK);
            pos += std::strlen(MASK);
        }
    }
    // The pattern passes come after the literal secrets, so a marked value that already holds a
    // mask is masked again as a whole.
    MaskMarkedValues(out);
    MaskXmlElements(out);
    MaskJsonValues(out);
    return out;
}

}  // namespace AmazonLogRedaction
