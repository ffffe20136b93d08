/*
 * Checks, measures and cuts UTF-8 byte strings, and converts text between code pages through the
 * platform's UTF-16 routines. Utf8CharLength is the one decoder: IsUtf8, Utf8Length and Utf8Prefix
 * all step through a string with it. The last two count a byte that starts no character as one
 * character, so they always move forward.
 */
#include "common/CodePages.h"

#include <algorithm>

#include "platform/CodePage.h"

// A lead byte picks the length and the allowed range of the second byte. For example, 0xE2 gives 3
// bytes with a second byte in 0x80–0xBF, and 0xE0 narrows that to 0xA0–0xBF. 0xC0, 0xC1 and 0xF5
// and above fall to the else branch and return 0.
size_t Utf8CharLength(const std::string& text, size_t at)
{
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // Comparing with size minus at cannot overflow. A lead 0xC3 as the last byte gives 2 > 1, so a
    // cut character reads as 0.
    if (length > text.size() - at || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

bool IsAscii(const std::string& text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

std::string WideToUtf8(const std::u16string& text)
{
    std::string out;
    platform::FromUtf16(text, platform::kCodePageUtf8, out);
    return out;
}

std::string ConvertCodePage(const std::string& text, uint32_t sourcePage, uint32_t targetPage)
{
    // Equal pages return the input unchecked, even when it is not valid in that page.
    if (sourcePage == targetPage)
        return text;
    std::u16string wide;
    std::string out;
    if (!platform::ToUtf16(text, sourcePage, wide) || !platform::FromUtf16(wide, targetPage, out))
        return {};
    return out;
}

std::string Utf8ToAnsi(const std::string& text)
{
    return ConvertCodePage(text, platform::kCodePageUtf8, platform::kCodePageAnsi);
}

bool IsUtf8(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8CharLength(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

size_t Utf8Length(const std::string& text)
{
    size_t count = 0;
    for (size_t at = 0; at < text.size(); ++count)
        at += std::max<size_t>(Utf8CharLength(text, at), 1);
    return count;
}

std::string Utf8Prefix(const std::string& text, size_t maxChars, size_t maxBytes)
{
    size_t end = 0;
    for (size_t count = 0; end < text.size() && count < maxChars; ++count) {
        const size_t length = std::max<size_t>(Utf8CharLength(text, end), 1);
        // Written as a subtraction so the SIZE_MAX default cannot overflow. With "aé" and maxBytes
        // 2, 'a' ends at 1, then é needs 2 > 1, giving "a".
        if (length > maxBytes - end)
            break;
        end += length;
    }
    return text.substr(0, end);
}
