/*
 * Holds the description a writer turns into a clip file's header: picture and audio settings,
 * session texts, keywords, the material id and a list of clips. Construction resets every setting
 * to fixed starting values, while Clear empties only the texts, keywords and clips. AddClip copies
 * clips into the list, and GetFirstClip then GetNextClip walk it through an index the caller
 * holds.
 */
#include "writers/parvex/KorvoMXFInfo.h"

#include <cstring>
#include <new>
#include <string>

#include "common/CodePages.h"

KorvoMXFInfo::KorvoMXFInfo()
{
    Reset();
}

void KorvoMXFInfo::Reset()
{
    Clear();
    _nStandard = 4;
    _nVideoSystem = 1;
    _nAspectRatio = 2;
    _bProgressive = 0;
    _bFormatFlag = 0;
    _bDualLink = 0;
    _bSimultaneous = 0;
    _nVideoFormat = 1;
    _nAudioFormat = 1;
    _nTableHeaderByte = 0;
    _nVideoChannels = 1;
    _nAudioGroups = 1;
    _nAudioType = 0;
    _bTwoFields = 0;
    _nBitrate = 0;
    _nHydrelQuality = 0;
    _nProResQuality = 0;
    _nFirstField = 0;
    _nOutField = 0;
    _nSessionDate = 0;
    SetMaterialId("        ");
}

void KorvoMXFInfo::Clear()
{
    for (std::string& text : _szSessionTexts)
        text.clear();
    _vKeywords.clear();
    _vClips.clear();
}

void KorvoMXFInfo::SetMaterialId(const char* id)
{
    // Zeroing first leaves every byte past the fitted id as NUL, so a shorter id needs no
    // terminator of its own.
    std::memset(_szMaterialId, 0, sizeof _szMaterialId);
    if (!id)
        return;
    // 8 bytes, cut at a character's end.
    const std::string fitted = Utf8Prefix(std::string(id, strnlen(id, 12)), 8, 8);
    std::memcpy(_szMaterialId, fitted.data(), fitted.size());
}

KorvoMXFResult KorvoMXFInfo::AddClip(const KorvoMXFClip& clip)
{
    try {
        _vClips.push_back(clip);
    } catch (const std::bad_alloc&) {
        return KORVOMXF_ERR_OUT_OF_MEMORY;
    }
    return KORVOMXF_OK;
}

const KorvoMXFClip* KorvoMXFInfo::GetFirstClip(size_t& iterator) const
{
    iterator = 0;
    return GetNextClip(iterator);
}

const KorvoMXFClip* KorvoMXFInfo::GetNextClip(size_t& iterator) const
{
    // Each clip returned moves the index past it; once the index reaches the clip count, this call
    // and every later one give null.
    return iterator < _vClips.size() ? &_vClips[iterator++] : nullptr;
}
