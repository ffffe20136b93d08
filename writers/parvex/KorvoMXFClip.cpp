/*
 * Holds a clip's text items, keywords and packed times in fixed-size arrays. The narrow setters
 * cut text at a UTF-8 character boundary so that it fits, and the wide setters copy at most N-1
 * UTF-16 units. Setting a narrow name or name source resets its wide counterpart to "<ANSI>" and
 * clears its wide flag, while the wide setter sets that flag. The constructor fills the id and
 * fill-and-key items with eight spaces and every wide item with "<ANSI>".
 */
#include "writers/parvex/KorvoMXFClip.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "common/CodePages.h"

namespace
{

constexpr char16_t kAnsi[] = u"<ANSI>";

// A text item of fixed width: a longer text is cut at a character's end, so that a UTF-8 text stays UTF-8.
template <size_t N>
void CopyText(char (&target)[N], const char* text)
{
    // The item is zeroed first, so a null or short text leaves it zero-terminated.
    std::memset(target, 0, N);
    if (!text)
        return;
    // Enough bytes to see whether the character at the item's end is whole (a character takes at most 4).
    const std::string fitted = Utf8Prefix(std::string(text, strnlen(text, N + 3)), N - 1, N - 1);
    std::memcpy(target, fitted.data(), fitted.size());
}

template <size_t N>
void CopyWide(char16_t (&target)[N], const char16_t* text)
{
    std::fill(std::begin(target), std::end(target), u'\0');
    // Copying stops at the text's terminator or after N-1 units, so the last unit always stays 0.
    // A null text leaves the item all zeros.
    for (size_t i = 0; text && text[i] && i < N - 1; ++i)
        target[i] = text[i];
}

}  // namespace

KorvoMXFClip::KorvoMXFClip()
{
    CopyText(_szUmId, "        ");
    CopyText(_szClipIdSource, "        ");
    CopyText(_szFillAndKey, "        ");
    CopyWide(_wszName, kAnsi);
    CopyWide(_wszNameSource, kAnsi);
    for (auto& keyword : _wszKeywords)
        CopyWide(keyword, kAnsi);
}

void KorvoMXFClip::SetUmId(const char* id)
{
    CopyText(_szUmId, id);
}

void KorvoMXFClip::SetVarId(const uint8_t* data, uint32_t length, bool binary)
{
    std::memset(_aVarId, 0, sizeof _aVarId);
    // A binary VarID is cut at kVarIdSize bytes, while a text VarID takes its length from the
    // UTF-8 cut. Null data gives length 0 and a zeroed item.
    _nVarIdLength = data ? std::min(length, kVarIdSize) : 0;
    if (data && !binary) {
        // A text VarID longer than the item is cut at a character's end.
        const std::string text(reinterpret_cast<const char*>(data), length);
        _nVarIdLength = static_cast<uint32_t>(Utf8Prefix(text, kVarIdSize, kVarIdSize).size());
    }
    if (data)
        std::memcpy(_aVarId, data, _nVarIdLength);
    _bVarIdBinary = binary;
}

void KorvoMXFClip::SetName(const char* name)
{
    CopyText(_szName, name);
    CopyWide(_wszName, kAnsi);
    _bWideName = false;
}

void KorvoMXFClip::SetClipNameSource(const char* name)
{
    CopyText(_szClipNameSource, name);
    CopyWide(_wszNameSource, kAnsi);
    _bWideNameSource = false;
}

void KorvoMXFClip::SetClipIdSource(const char* id)
{
    CopyText(_szClipIdSource, id);
}

void KorvoMXFClip::SetServerName(const char* name)
{
    CopyText(_szServerName, name);
}

void KorvoMXFClip::SetKeyword(uint32_t n, const char* keyword)
{
    // A keyword index of kKeywords or more is ignored without notice, and SetWideKeyword does the
    // same.
    if (n < kKeywords)
        CopyText(_szKeywords[n], keyword);
}

void KorvoMXFClip::SetFillAndKey(const char* text)
{
    CopyText(_szFillAndKey, text);
}

void KorvoMXFClip::SetWideName(const char16_t* name)
{
    CopyWide(_wszName, name);
    _bWideName = true;
}

void KorvoMXFClip::SetWideClipNameSource(const char16_t* name)
{
    CopyWide(_wszNameSource, name);
    _bWideNameSource = true;
}

void KorvoMXFClip::SetWideKeyword(uint32_t n, const char16_t* keyword)
{
    if (n >= kKeywords)
        return;
    CopyWide(_wszKeywords[n], keyword);
    _bWideKeyword[n] = true;
}

void KorvoMXFClip::SetTime(Time which, const uint8_t (&packed)[8])
{
    // The 8 packed bytes are stored as given, and _bHasTime marks that this time was set.
    std::memcpy(_aTimes[which], packed, 8);
    _bHasTime[which] = true;
}
