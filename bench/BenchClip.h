#pragma once
// The clip file the ingest benchmarks take: IMX 50 pictures with four tracks of sound, in 8 MB BAVD blocks.

#include <cstdint>
#include <string>
#include <vector>

#include "writers/parvex/KorvoMXFWriter.h"

namespace bench
{

constexpr uint32_t kImx50Picture = 250000;

// Writes frames pictures from firstField; info (made anew) keeps what the writer was handed.
inline bool WriteImx50Clip(const std::string& path, uint32_t frames, uint32_t firstField, KorvoMXFInfo& info)
{
    info._nStandard = 3;
    info._nVideoSystem = 2;
    info._nAspectRatio = 2;
    info._nVideoFormat = 4;
    info._nAudioFormat = 1;
    info._nAudioGroups = 1;
    info._nAudioType = 2;
    info._nBitrate = 50;
    info._nFirstField = firstField;
    info._nOutField = firstField + 2 * frames;
    info.SetMaterialId("00000001");
    KorvoMXFClip clip;
    clip.SetUmId("00000001");
    clip.SetName("bench");
    clip._nShortIn = info._nFirstField;
    clip._nShortOut = info._nOutField;
    clip._nTCSystem = 3;
    info.AddClip(clip);
    KorvoMXFWriter writer;
    if (writer.Open(path.c_str(), KORVOMXF_OPEN_CREATE, KORVOMXF_FORMAT_BAVD_8MB) != KORVOMXF_OK ||
        writer.SetInfo(info) != KORVOMXF_OK || writer.SetFirstField(firstField) != KORVOMXF_OK)
        return false;
    std::vector<uint8_t> picture(kImx50Picture);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<uint8_t>(i * 131 + 7);
    // Two fields of four channels of 960 samples each (a byte, the count, 24-bit samples) in 2944-byte units.
    const uint32_t channelBytes = 2944;
    std::vector<uint8_t> audio(2 * 4 * channelBytes, 0);
    for (uint32_t c = 0; c < 2 * 4; ++c) {
        audio[c * channelBytes + 1] = 960 >> 8;
        audio[c * channelBytes + 2] = 960 & 0xFF;
    }
    const KorvoMXFAudioInfo sound[2] = {{1, 4 * channelBytes, 4}, {1, 4 * channelBytes, 4}};
    KorvoMXFVideoInfo video{};
    video._nVideoFormat = 4;
    video._nSize = kImx50Picture;
    video._nWidth = 720;
    video._nLines = 608;
    for (uint32_t f = 0; f < frames; ++f)
        if (writer.AddPicture(1, &video, picture.data(), 2, sound, audio.data(), 0, nullptr, nullptr) != KORVOMXF_OK)
            return false;
    return writer.SetInfo(info) == KORVOMXF_OK && writer.Close() == KORVOMXF_OK;
}

}  // namespace bench
