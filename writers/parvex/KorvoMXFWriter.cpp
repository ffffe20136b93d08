/*
 * Writes clip files block by block. Open creates or reopens a file and sets up a block writer that
 * packs pictures into one of two page buffers, and SetInfo turns a KorvoMXFInfo into the header.
 * AddPicture fills blocks, and WriteCurrentBlock hands each full one to a background write while
 * the other buffer takes the next pictures. Close flushes the last block, writes the footer and
 * header, and releases everything. The first lasting failure is kept in _nFailure, later calls
 * return it, and no footer is written once it is set; at most one block write is pending, and it
 * is waited for before the next block, SetInfo's header write, SetLog, Release and Close.
 */
#include "writers/parvex/KorvoMXFWriter.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/TcDate.h"
#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "parvex/MXFId.h"
#include "parvex/ParvexLayout.h"
#include "platform/Clock.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"
#include "writers/parvex/CMXF_Parvex_FileWriter.h"

namespace
{

// The clip info's codec numbering from the picture settings.
uint32_t VideoCodecCode(const KorvoMXFInfo& info, uint32_t blockType)
{
    // SD and HD use separate tables, and a format missing from the one that applies gives 0.
    if (!info.IsHD()) {
        switch (info._nVideoFormat) {
            case 1:
                return info._bTwoFields ? 7 : 1;
            case 3:
                return 11;
            case 4:
                // In SD, format 4 takes its code from the bitrate: 40 gives 3, and any bitrate
                // other than 30, 40 or 50 gives 0.
                return info._nBitrate == 30 ? 2 : info._nBitrate == 40 ? 3 : info._nBitrate == 50 ? 4 : 0;
            case 9:
                return 22;
            default:
                return 0;
        }
    }
    switch (info._nVideoFormat) {
        case 1:
            return 6;
        case 2:
            // In HD, format 2 depends on the block type chosen at Open: the 2k table gives 5, and
            // either BAVD type gives 13.
            return blockType == KORVOMXF_BLOCK_TBL2K_2MB ? 5 : 13;
        case 3:
            return 12;
        case 4:
            return 16;
        case 5:
            // Hydrel quality 1 to 3 maps to 8 to 10, so quality 2 gives 9; any other quality gives
            // 0.
            return info._nHydrelQuality >= 1 && info._nHydrelQuality <= 3 ? 7 + info._nHydrelQuality : 0;
        case 6:
            return info._nProResQuality == 1 ? 14 : info._nProResQuality == 2 ? 15 : 0;
        case 7:
        case 8:
            return 23;
        default:
            return 0;
    }
}

// 24 bytes of UTF-16 little-endian from 12 units.
void WideBytes(uint8_t* target, const char16_t* text, uint32_t units)
{
    // Each unit is written low byte first, so the target needs twice as many bytes as there are
    // units.
    for (uint32_t i = 0; i < units; ++i) {
        target[2 * i] = static_cast<uint8_t>(text[i]);
        target[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

// Seconds the local time zone is ahead of UTC at an instant.
int64_t LocalOffset(int64_t instant)
{
    const std::time_t at = static_cast<std::time_t>(instant);
    std::tm fields{};
    // If localtime_r fails, the offset is taken as 0, as for UTC.
    return localtime_r(&at, &fields) ? int64_t{fields.tm_gmtoff} : 0;
}

// The instant whose local wall-clock reading, counted as seconds since 1970 as if UTC, is the one given: of the
// instants that have it (two in the hour a daylight-saving change repeats), the one nearest the true time given;
// a reading the change skips is taken at the offset before it.
int64_t WallClockToUtc(int64_t wallClock, int64_t nearTrueTime)
{
    constexpr int64_t kDay = 86400;
    // The offsets a day before and a day after the reading stand for the two sides of a
    // daylight-saving change near it; with no change they are equal and both candidates are the
    // same instant.
    const int64_t before = LocalOffset(wallClock - kDay), after = LocalOffset(wallClock + kDay);
    std::optional<int64_t> best;
    for (int64_t offset : {before, after}) {
        const int64_t instant = wallClock - offset;
        // A candidate counts only if the zone really has that offset at the instant it gives.
        if (LocalOffset(instant) != offset)
            continue;
        // Example, a zone going from 2 to 1 hour ahead at 03:00 local: wall clock 02:30 gives
        // 00:30 UTC at +2 and 01:30 UTC at +1, both valid, and the one nearer nearTrueTime wins.
        if (!best || std::llabs(instant - nearTrueTime) < std::llabs(*best - nearTrueTime))
            best = instant;
    }
    // Example, a zone going from 1 to 2 hours ahead at 02:00 local: wall clock 02:30 gives 01:30
    // UTC, which has offset +2, and 00:30 UTC, which has +1, so neither fits and 01:30 UTC is
    // returned.
    return best.value_or(wallClock - before);
}

std::string CalendarText(int64_t seconds)
{
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm fields{};
    char text[32] = "?";
    // A time gmtime_r cannot convert leaves the text as "?".
    if (gmtime_r(&at, &fields))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

}  // namespace

KorvoMXFWriter::KorvoMXFWriter() = default;

KorvoMXFWriter::~KorvoMXFWriter()
{
    // An open file is closed on destruction, with its last block, footer and header written;
    // Close's result is dropped here.
    if (IsOpen())
        Close();
}

int KorvoMXFWriter::SetLog(const char* path, uint32_t maxSize)
{
    // The block being written may log: it finishes on the log it began with.
    if (_blockWrite.valid())
        _blockWrite.wait();
    const int result = KorvoMXFLog::SetLog(path, maxSize);
    // The block writer is handed this object's log again now that it has changed.
    if (_pBlockWriter)
        _pBlockWriter->ShareLog(this);
    return result;
}

void KorvoMXFWriter::Release()
{
    // Waiting also runs a deferred write, so any pending write to _pSpare has ended before the
    // buffers and the file writer it uses are freed.
    if (_blockWrite.valid())
        _blockWrite.wait();
    // An empty future marks that no block write is pending.
    _blockWrite = {};
    // The block writer shares this object's log: it goes first.
    _pBlockWriter.reset();
    _pBlock.reset();
    _pSpare.reset();
    _pClipInfo.reset();
    _pFileWriter.reset();
}

KorvoMXFResult KorvoMXFWriter::ConfigureBlockWriter(uint32_t blockFormat)
{
    uint32_t type = 0;
    switch (blockFormat) {
        // Format 0 is taken as the 2k table.
        case 0:
        case KORVOMXF_FORMAT_TBL2K_2MB:
            type = KORVOMXF_BLOCK_TBL2K_2MB;
            break;
        case KORVOMXF_FORMAT_BAVD_8MB_V257:
        case KORVOMXF_FORMAT_BAVD_8MB:
            type = KORVOMXF_BLOCK_BAVD_8MB;
            break;
        case KORVOMXF_FORMAT_BAVD_2MB:
            type = KORVOMXF_BLOCK_BAVD_2MB;
            break;
        default:
            Log("(KorvoMXFWriter::Open) Unknown output block format (%u)", blockFormat);
            return KORVOMXF_ERR_UNSUCCESSFUL;
    }
    if (KorvoMXFResult rc = _pBlockWriter->SetBlockType(type); rc != KORVOMXF_OK)
        return rc;
    // V257 sets four BAVD version fields to 257 each, stopping at the first setter that fails.
    if (blockFormat == KORVOMXF_FORMAT_BAVD_8MB_V257) {
        for (auto setter :
             {&KorvoMXFBlockWriter::SetBavdBootStrapVersion, &KorvoMXFBlockWriter::SetBavdHeaderVersion,
              &KorvoMXFBlockWriter::SetBavdElemFieldVersion, &KorvoMXFBlockWriter::SetBavdElemRecordVersion})
            if (KorvoMXFResult rc = ((*_pBlockWriter).*setter)(257); rc != KORVOMXF_OK)
                return rc;
    }
    // The clip info's block type is the block writer's: 1 2k table, 2 BAVD 2 MB, 3 BAVD 8 MB.
    _pClipInfo->_nBlockType = type;
    // The block size is read only after the type is set, and both buffers Open allocates are this
    // size.
    _nBlockSize = _pBlockWriter->GetBlockSize();
    _pClipInfo->_nBlockSize = _nBlockSize;
    return KORVOMXF_OK;
}

KorvoMXFResult KorvoMXFWriter::Open(const char* path, uint32_t openMode, uint32_t blockFormat)
{
    // Reopening first closes the current file, with every write Close does.
    if (IsOpen())
        Close();
    if (!path || openMode > KORVOMXF_OPEN_UPDATE)
        return KORVOMXF_ERR_INVALID_PARAMETER;
    // nothrow allocation lets a failure come back as KORVOMXF_ERR_OUT_OF_MEMORY rather than as an
    // exception.
    _pFileWriter.reset(new (std::nothrow) CMXF_Parvex_FileWriter(_pLog));
    _pClipInfo.reset(new (std::nothrow) CMXF_Parvex_ClipInfo);
    _pBlockWriter.reset(new (std::nothrow) KorvoMXFBlockWriter);
    if (!_pFileWriter || !_pClipInfo || !_pBlockWriter) {
        Release();
        return KORVOMXF_ERR_OUT_OF_MEMORY;
    }
    // Shared before configuration, so the block writer logs through this object while its type is
    // set too.
    _pBlockWriter->ShareLog(this);
    if (KorvoMXFResult rc = ConfigureBlockWriter(blockFormat); rc != KORVOMXF_OK) {
        Release();
        return rc;
    }
    // Two buffers of one block each: the block writer fills one while the other is being written
    // to the file.
    _pBlock = platform::MakePageBuffer(_nBlockSize);
    _pSpare = platform::MakePageBuffer(_nBlockSize);
    if (!_pBlock || !_pSpare) {
        Release();
        return KORVOMXF_ERR_OUT_OF_MEMORY;
    }
    if (KorvoMXFResult rc = _pBlockWriter->SetBlockBuffer(_pBlock.get(), _nBlockSize); rc != KORVOMXF_OK) {
        Release();
        return rc;
    }
    // _nFailure is reset here because it outlives Close and Release; a failure kept from an
    // earlier file would otherwise refuse every call.
    _nOpenMode = openMode;
    _nBlocksWritten = 0;
    _nFailure = KORVOMXF_OK;
    _pFileWriter->SetMinMaxWr(0x80000, 0x800000);
    if (const uint32_t rc = _pFileWriter->Open(path); rc != 0) {
        Log("(KorvoMXFWriter::Open) CMXF_Parvex_FileWriter::Open failed: result=%u", rc);
        Release();
        return KORVOMXF_ERR_MXF_WRITE;
    }
    // A new file is emptied, and its creation time comes from the wall clock; SetInfo uses it as
    // the true time when it picks the GMT instant.
    if (openMode == KORVOMXF_OPEN_CREATE) {
        _nCreated = platform::WallSeconds();
        if (_pFileWriter->SetSize(0) != 0) {
            Log("(KorvoMXFWriter::Open) CMXF_Parvex_FileWriter::SetSize failed");
            // The file is closed explicitly before Release drops the file writer.
            _pFileWriter->Close();
            Release();
            return KORVOMXF_ERR_MXF_WRITE;
        }
        return KORVOMXF_OK;
    }
    // Every other accepted mode extends an existing file.
    const KorvoMXFResult rc = OpenForUpdate(path);
    if (rc != KORVOMXF_OK) {
        _pFileWriter->Close();
        Release();
    }
    return rc;
}

KorvoMXFResult KorvoMXFWriter::OpenForUpdate(const char* path)
{
    CMXF_Parvex_FileReader reader("");
    if (const uint32_t rc = reader.Open(path); rc != 0) {
        Log("(KorvoMXFWriter::Open) CMXF_Parvex_FileReader::Open failed: result=%u", rc);
        return KORVOMXF_ERR_MXF_READ;
    }
    int indexed = 0;
    // The existing header is read into the clip info this writer rewrites, so its settings stay
    // until SetInfo replaces them.
    if (const int32_t rc = reader.GetHeaderData(_pClipInfo.get(), 1, &indexed); rc != 0) {
        Log("(KorvoMXFWriter::Open) CMXF_Parvex_FileReader::GetHeaderData failed: result=%d", rc);
        return KORVOMXF_ERR_MXF_READ;
    }
    // Extending needs the footer's index, and a zero flag means the footer was not valid.
    if (!indexed) {
        Log("(KorvoMXFWriter::Open) CMXF_Parvex_FileReader::GetHeaderData - Invalid footer");
        return KORVOMXF_ERR_MXF_INFO;
    }
    _pClipInfo->_szFileNames[0] = path;
    // The stored GMT creation time becomes the reference for SetInfo, as the wall clock is for a
    // new file.
    _nCreated = _pClipInfo->_qwCreationTimeGMT;
    uint64_t essenceBytes = 0, footerPos = 0;
    if (const uint32_t rc = reader.GetFileInfo(&essenceBytes, &footerPos); rc != 0) {
        Log("(KorvoMXFWriter::Open) CMXF_Parvex_FileReader::GetFileInfo failed: result=%u", rc);
        return KORVOMXF_ERR_MXF_INFO;
    }
    // The writer starts at the old footer's position.
    if (const uint32_t rc = _pFileWriter->SetFilePos(footerPos); rc != 0) {
        Log("(KorvoMXFWriter::Open) CMXF_Parvex_FileWriter::SetFilePos failed: result=%u", rc);
        return KORVOMXF_ERR_MXF_WRITE;
    }
    if (const uint32_t rc = reader.Close(); rc != 0) {
        Log("(KorvoMXFWriter::Open) CMXF_Parvex_FileReader::Close failed: result=%u", rc);
        return KORVOMXF_ERR_MXF_READ;
    }
    // The blocks already in the file stay counted, so that Close records the essence length they have.
    _nBlocksWritten = static_cast<uint32_t>(essenceBytes / _pClipInfo->_nBlockSize);
    return KORVOMXF_OK;
}

KorvoMXFResult KorvoMXFWriter::SetInfo(const KorvoMXFInfo& info)
{
    if (!IsOpen())
        return KORVOMXF_ERR_UNSUCCESSFUL;
    // A kept failure is returned before anything changes.
    if (_nFailure != KORVOMXF_OK)
        return _nFailure;
    KorvoMXFBlockWriter& bw = *_pBlockWriter;
    // These settings shape the blocks still to be written, not those already in the file.
    bw.SetStandard(static_cast<uint32_t>(info._nStandard));
    bw.SetVideoSystem(static_cast<uint32_t>(info._nVideoSystem));
    bw.SetAspectRatio(static_cast<uint32_t>(info._nAspectRatio));
    bw.SetProgressive(info._bProgressive != 0);
    bw.SetFormatFlag(info._bFormatFlag != 0);
    bw.SetDualLink(info._bDualLink != 0);
    bw.SetSimultaneousMode(info._bSimultaneous != 0);
    bw.SetVideoFormat(static_cast<uint32_t>(info._nVideoFormat));
    bw.SetAudioFormat(static_cast<uint32_t>(info._nAudioFormat));
    bw.SetTableHeaderByte(info._nTableHeaderByte);
    bw.SetVideoChannelCount(info._nVideoChannels);
    bw.SetAudioGroupCount(info._nAudioGroups);
    bw.SetTwoFields(info._bTwoFields != 0);

    CMXF_Parvex_ClipInfo& ci = *_pClipInfo;
    // The id is at most 8 bytes and may fill them all without a NUL.
    ci._szMaterialId = std::string(info._szMaterialId, strnlen(info._szMaterialId, 8));
    // The id carries the local wall-clock time counted as if UTC. In the hour a daylight-saving change repeats,
    // that wall-clock time names two instants: the one nearest the true time the file was created at is its GMT.
    // A material id that is no id carries no time: the file's own creation is taken.
    int64_t t = MXFIdToTime(ci._szMaterialId.c_str());
    // Example, with an id that gives no time: g is _nCreated, and a creation at 12:00 UTC in a
    // zone 2 hours ahead gives t as 14:00.
    const int64_t g = t != 0 ? WallClockToUtc(t, _nCreated) : _nCreated;
    if (t == 0)
        t = g + LocalOffset(g);
    const std::time_t local = static_cast<std::time_t>(t);
    std::tm broken{};
    // t already holds the local offset, so gmtime_r reads it as local calendar fields; these seed
    // the clips' default timecode dates below.
    gmtime_r(&local, &broken);
    if (g < 0 || g > int64_t{UINT32_MAX}) {
        Log("(KorvoMXFWriter::SetInfo) the creation time %s GMT lies outside what the clip file holds (1970 to "
            "2106)",
            CalendarText(g).c_str());
        return KORVOMXF_ERR_INVALID_DATA;
    }
    ci._qwLocalCreationTime = t;
    ci._qwCreationTimeGMT = g;
    // Example: t at 14:00 and g at 12:00 give time zone 2; an offset of 5.5 hours gives 5, and a
    // negative one is also cut toward zero.
    ci._nTimeZone = static_cast<int32_t>((t - g) / 3600);

    ci._nVideoCodec = VideoCodecCode(info, bw.GetBlockType());
    // The top byte of the format word becomes the standard and system, and its low byte the 2k
    // table version.
    ci._nVideoFormat = bw.GetVideoFormatWord();
    ci._nStandardAndSystem = static_cast<uint8_t>(ci._nVideoFormat >> 24);
    ci._n2KTableVersion = ci._nVideoFormat & 0xFF;
    ci._nSystem = static_cast<uint32_t>(info._nStandard);
    ci._nAudioGroups = info._nAudioGroups;
    ci._nAudioType = static_cast<uint32_t>(info._nAudioType);
    ci._nVideos = info._nVideoChannels;
    ci._nBitrate = static_cast<uint32_t>(info._nBitrate);
    ci._nDualLink = static_cast<uint32_t>(info._bDualLink);
    ci._nSimultaneous = static_cast<uint32_t>(info._bSimultaneous);
    ci._nIn = info._nFirstField;
    ci._nOut = info._nOutField;
    ci._qwSessionDate = info._nSessionDate;
    ci._szSessionDate = info._szSessionTexts[KorvoMXFInfo::kSessionDate];
    ci._szSessionName = info._szSessionTexts[KorvoMXFInfo::kSessionName];
    ci._szSessionSport = info._szSessionTexts[KorvoMXFInfo::kSessionSport];
    ci._szSessionCompetition = info._szSessionTexts[KorvoMXFInfo::kSessionCompetition];
    ci._szSessionCompetitionLevel = info._szSessionTexts[KorvoMXFInfo::kSessionCompetitionLevel];
    ci._szSessionLocation = info._szSessionTexts[KorvoMXFInfo::kSessionLocation];
    ci._szSessionTeamA = info._szSessionTexts[KorvoMXFInfo::kSessionPlayerA];
    ci._szSessionTeamB = info._szSessionTexts[KorvoMXFInfo::kSessionPlayerB];
    // Every keyword slot is written and counted, a missing keyword becoming an empty string.
    for (uint32_t i = 0; i < parvex::kMaxSessionKeywords; ++i) {
        const char* keyword = info.GetKeyword(i);
        ci._szSessionKeywords[i] = keyword ? keyword : "";
    }
    ci._nSessionKeywords = parvex::kMaxSessionKeywords;

    // The clips are built anew on every call.
    ci.FreeClips();
    size_t it = 0;
    for (const KorvoMXFClip* clip = info.GetFirstClip(it); clip; clip = info.GetNextClip(it)) {
        // A failed descriptor stops SetInfo with the earlier clips already in the clip info and
        // the header unwritten.
        CMXF_Parvex_ClipDescriptor* d = ci.CreateClipInfo();
        if (!d) {
            Log("(KorvoMXFWriter::SetInfo) CMXF_Parvex_ClipInfo::CreateClipInfo failed");
            return KORVOMXF_ERR_MXF_INFO;
        }
        d->_szClipId = std::string(clip->_szUmId, strnlen(clip->_szUmId, 8));
        // A binary variant id goes into the wide id field with its length, behind the <BINARY>
        // marker in the text field; otherwise the bytes up to the first NUL or the given length
        // become the text.
        if (clip->_bVarIdBinary) {
            d->_szVarId = "<BINARY>";
            std::memcpy(d->_aWideVarId, clip->_aVarId, sizeof d->_aWideVarId);
            d->_nWideVarIdSize = static_cast<uint16_t>(clip->_nVarIdLength);
            d->_bWideVarId = true;
        } else {
            d->_szVarId.assign(reinterpret_cast<const char*>(clip->_aVarId),
                               strnlen(reinterpret_cast<const char*>(clip->_aVarId), clip->_nVarIdLength));
        }
        d->_szClipName = clip->_szName;
        if (clip->_bWideName) {
            // A wide name fills kWideNameSize bytes, two per unit.
            WideBytes(d->_aWideClipName, clip->_wszName, parvex::kWideNameSize / 2);
            d->_bWideClipName = true;
        }
        d->_szServerName = clip->_szServerName;
        d->_nNumClip = clip->_nClipNumber;
        d->_cCamera = clip->_cCamera;
        d->_nNumMachine = static_cast<uint8_t>(clip->_nMachineNumber);
        d->_cCameraPref = clip->_cCameraPref;
        d->_nShortIn = clip->_nShortIn;
        d->_nShortOut = clip->_nShortOut;
        d->_nShortRef = clip->_nShortRef;
        d->_nOffsetTC = clip->_nOffset;
        d->_nTCSystem = clip->_nTCSystem;
        d->_nQuality = clip->_nQuality;
        d->_nSession = clip->_nSession;
        d->_nFillAndKeyType = clip->_nFillAndKeyType;
        // Quality goes in bits 12 and 13 and audio type in bits 10 and 11: quality 2 and audio
        // type 1 give (8 | 1) << 10, that is 0x2400.
        d->_nStatus = static_cast<uint16_t>(((clip->_nQuality & 3u) << 2 | (info._nAudioType & 3u)) << 10);
        d->_nUnicodeFlag = 0;
        std::memcpy(d->_aUserBits, clip->_aUserBits, 8);
        d->_szFillAndKey = std::string(clip->_szFillAndKey, strnlen(clip->_szFillAndKey, 8));
        d->_szClipIdSrc = std::string(clip->_szClipIdSource, strnlen(clip->_szClipIdSource, 8));
        d->_szClipNameSrc = clip->_szClipNameSource;
        if (clip->_bWideNameSource) {
            WideBytes(d->_aWideClipNameSrc, clip->_wszNameSource, parvex::kWideNameSize / 2);
            d->_bWideClipNameSrc = true;
        }
        for (uint32_t k = 0; k < KorvoMXFClip::kKeywords; ++k) {
            d->_szKeywords[k] = clip->_szKeywords[k];
            d->_bKeywordWide[k] = clip->_bWideKeyword[k];
            if (clip->_bWideKeyword[k])
                WideBytes(d->_aKeywordWide[k], clip->_wszKeywords[k], parvex::kWideKeywordSize / 2);
        }

        // Serial timecodes: what the clip gives, else the creation date at the clip's first field.
        d->_nSerTCVersion = 0;
        if (clip->_bHasTime[KorvoMXFClip::kTimeTodSource]) {
            std::memcpy(d->_aSerTCTodSrc, clip->_aTimes[KorvoMXFClip::kTimeTodSource], 8);
        } else {
            TcDate date;
            // With no source time-of-day timecode, the date comes from the local creation fields
            // at the clip's offset plus the session's first field.
            if (!TcDateFromDateFields(clip->_nTCSystem, broken, clip->_nOffset + info._nFirstField, 3, &date) ||
                date.Pack(false, d->_aSerTCTodSrc) != TcDate::kPackedSize) {
                Log("(KorvoMXFWriter::SetInfo) TcDate::Save failed");
                return KORVOMXF_ERR_TCDATE;
            }
        }
        auto pick = [&](KorvoMXFClip::Time which, uint8_t* target, const uint8_t* fallback) {
            std::memcpy(target, clip->_bHasTime[which] ? clip->_aTimes[which] : fallback, 8);
        };
        // Each fallback is a timecode already filled, so the order matters: user source and time
        // of day fall back to the time-of-day source, and user falls back to user source.
        pick(KorvoMXFClip::kTimeUserSource, d->_aSerTCUsrSrc, d->_aSerTCTodSrc);
        pick(KorvoMXFClip::kTimeTod, d->_aSerTCTod, d->_aSerTCTodSrc);
        pick(KorvoMXFClip::kTimeUser, d->_aSerTCUsr, d->_aSerTCUsrSrc);
        d->_bSerTCUsr = true;
        TcDate user;
        // The user timecode, however it was filled, is unpacked only to read its flags, whose low
        // two bits become its type.
        if (user.Unpack(false, d->_aSerTCUsr) != TcDate::kPackedSize) {
            Log("(KorvoMXFWriter::SetInfo) TcDate::Load failed");
            return KORVOMXF_ERR_TCDATE;
        }
        d->_nTypeTCTod = clip->_nUserTCType;
        d->_nTypeTCUser = static_cast<uint8_t>(user.GetFlags() & 3);
        d->_nPrimaryTC = clip->_nPrimaryTC;
    }
    ci.UpdateFromMainClip();

    // The header goes out after the block being written, whose failure it reports.
    if (KorvoMXFResult rc = FinishBlockWrite(); rc != KORVOMXF_OK)
        return rc;
    // The essence length is the block size times the blocks written, and 0 stands where Close
    // passes the footer position.
    if (_pFileWriter->SetHeaderData(&ci, uint64_t{_nBlockSize} * _nBlocksWritten, 0) != 0) {
        Log("(KorvoMXFWriter::SetInfo) CMXF_Parvex_FileWriter::SetHeaderData failed");
        return KORVOMXF_ERR_MXF_INFO;
    }
    if (_pFileWriter->WriteHeader() != 0) {
        Log("(KorvoMXFWriter::SetInfo) CMXF_Parvex_FileWriter::WriteHeader failed");
        // Only a failed header write is kept as a lasting failure; the earlier errors of SetInfo
        // leave _nFailure as it was.
        return Keep(KORVOMXF_ERR_MXF_WRITE);
    }
    return KORVOMXF_OK;
}

KorvoMXFResult KorvoMXFWriter::SetFirstField(uint32_t field)
{
    if (!IsOpen())
        return KORVOMXF_ERR_UNSUCCESSFUL;
    if (_nFailure != KORVOMXF_OK)
        return _nFailure;
    return _pBlockWriter->SetFirstField(field);
}

KorvoMXFResult KorvoMXFWriter::AddPicture(uint32_t videoCount, const KorvoMXFVideoInfo* videoInfo,
                                          const uint8_t* videoData, uint32_t audioCount,
                                          const KorvoMXFAudioInfo* audioInfo, const uint8_t* audioData,
                                          uint32_t dataBlockCount, const uint32_t* dataBlockSizes,
                                          const uint8_t* dataBlocks)
{
    if (!IsOpen())
        return KORVOMXF_ERR_UNSUCCESSFUL;
    // Update mode only rewrites the header and footer of an existing file; it adds no pictures.
    if (_nOpenMode == KORVOMXF_OPEN_UPDATE) {
        Log("(KorvoMXFWriter::AddPicture) Not implemented in UPDATE mode");
        return KORVOMXF_ERR_NOT_IMPLEMENTED;
    }
    if (_nFailure != KORVOMXF_OK)
        return _nFailure;
    auto add = [&] {
        return _pBlockWriter->AddPicture(videoCount, videoInfo, videoData, audioCount, audioInfo, audioData,
                                         dataBlockCount, dataBlockSizes, dataBlocks);
    };
    KorvoMXFResult rc = add();
    // A full block is written and the picture tried once more in a fresh one; when the block holds
    // no fields yet, the picture can never fit and the error is returned as it is.
    if (rc == KORVOMXF_ERR_INSUFFICIENT_BUFFER && _pBlockWriter->GetBlockFieldCount() > 0) {
        if (KorvoMXFResult written = WriteCurrentBlock(); written != KORVOMXF_OK) {
            Log("(KorvoMXFWriter::AddPicture) WriteCurrentBlock failed: %s", KorvoMXFErrorText(written));
            return written;
        }
        rc = add();
    }
    return rc;
}

KorvoMXFResult KorvoMXFWriter::Keep(KorvoMXFResult rc)
{
    // Only the first failure is recorded, and each later call returns that first code.
    if (_nFailure == KORVOMXF_OK)
        _nFailure = rc;
    return _nFailure;
}

KorvoMXFResult KorvoMXFWriter::FinishBlockWrite()
{
    // get() waits for the write, running a deferred one, and leaves the future empty, so a second
    // call finds nothing to wait for.
    if (_blockWrite.valid())
        Keep(_blockWrite.get());
    return _nFailure;
}

KorvoMXFResult KorvoMXFWriter::WriteBlock(uint8_t* block)
{
    uint32_t written = 0;
    // Runs on the write thread, or at the wait when deferred, against the spare buffer; its result
    // reaches _nFailure only through FinishBlockWrite.
    if (const uint32_t rc = _pFileWriter->WriteData(block, _nBlockSize, &written); rc != 0) {
        Log("(KorvoMXFWriter::WriteCurrentBlock) CMXF_Parvex_FileWriter::WriteData failed: result=%u", rc);
        return KORVOMXF_ERR_MXF_WRITE;
    }
    if (written != _nBlockSize) {
        Log("(KorvoMXFWriter::WriteCurrentBlock) CMXF_Parvex_FileWriter::WriteData - dwBytesWr[0x%X] != "
            "BLOCK_SIZE[0x%X]",
            written, _nBlockSize);
        return KORVOMXF_ERR_MXF_WRITE;
    }
    // The buffer starts its next block clean, so no bytes of this one stay in its unused room.
    std::memset(block, 0, _nBlockSize);
    return KORVOMXF_OK;
}

KorvoMXFResult KorvoMXFWriter::WriteCurrentBlock()
{
    if (!IsOpen())
        return KORVOMXF_ERR_UNSUCCESSFUL;
    // The previous write ends before this block starts, so writes never overlap, and a failure of
    // that write stops this block.
    if (KorvoMXFResult rc = FinishBlockWrite(); rc != KORVOMXF_OK)
        return rc;
    // Example: with 8 MiB blocks and 2 blocks written, this block starts 16 MiB past the header
    // area.
    const uint64_t position = parvex::kHeaderAreaSize + uint64_t{_nBlocksWritten} * _nBlockSize;
    // Header writes move the file position, so it is set back when it differs.
    if (_pFileWriter->GetCurrentPos() != position) {
        if (const uint32_t rc = _pFileWriter->SetFilePos(position); rc != 0) {
            Log("(KorvoMXFWriter::WriteCurrentBlock) CMXF_Parvex_FileWriter::SetFilePos failed: result=%u", rc);
            return Keep(KORVOMXF_ERR_MXF_WRITE);
        }
    }
    // A block the disk cannot hold fails here, with the picture that filled it.
    if (!_pFileWriter->Reserve(position, _nBlockSize)) {
        Log("(KorvoMXFWriter::WriteCurrentBlock) CMXF_Parvex_FileWriter::Reserve failed");
        return Keep(KORVOMXF_ERR_MXF_WRITE);
    }
    const uint32_t current = _pBlockWriter->GetCurrentField();
    // The index records the fields this block holds: from the current field minus the block's
    // field count up to the current field.
    if (_pClipInfo->AddBlock(current - _pBlockWriter->GetBlockFieldCount(), current, position) < 0) {
        Log("(KorvoMXFWriter::WriteCurrentBlock) CMXF_Parvex_ClipInfo::AddBlock failed: index full");
        return Keep(KORVOMXF_ERR_WRITE_BLOCK_INDEX);
    }
    // Counted before the write ends; a failed write is kept at the next FinishBlockWrite.
    ++_nBlocksWritten;
    // The filled buffer becomes the spare being written, and the block writer goes on in the
    // other.
    std::swap(_pBlock, _pSpare);
    try {
        // The write gets a raw pointer to _pSpare, which stays valid because the next swap comes
        // only after this write has been waited for.
        _blockWrite = std::async(std::launch::async, &KorvoMXFWriter::WriteBlock, this, _pSpare.get());
    } catch (const std::system_error&) {
        // No thread to be had: the block is written when it is waited for.
        _blockWrite = std::async(std::launch::deferred, &KorvoMXFWriter::WriteBlock, this, _pSpare.get());
    }
    return _pBlockWriter->SetBlockBuffer(_pBlock.get(), _nBlockSize);
}

KorvoMXFResult KorvoMXFWriter::Close()
{
    if (!IsOpen())
        return KORVOMXF_OK;
    // Only a created file with no kept failure flushes a block that holds fields.
    if (_nOpenMode == KORVOMXF_OPEN_CREATE && _nFailure == KORVOMXF_OK && _pBlockWriter->GetBlockFieldCount() > 0) {
        if (KorvoMXFResult rc = WriteCurrentBlock(); rc != KORVOMXF_OK)
            Log("(KorvoMXFWriter::Close) WriteCurrentBlock failed: %s", KorvoMXFErrorText(rc));
    }
    // The last write is waited for so that its result counts before the footer is decided on.
    if (KorvoMXFResult rc = FinishBlockWrite(); rc != KORVOMXF_OK)
        Log("(KorvoMXFWriter::Close) WriteCurrentBlock failed: %s", KorvoMXFErrorText(rc));
    // A footer and header would index a block the file does not hold: the file is closed as it is.
    if (_nFailure == KORVOMXF_OK) {
        // The footer follows the last block, wherever the header writes left the file position.
        const uint64_t essenceEnd = parvex::kHeaderAreaSize + uint64_t{_nBlocksWritten} * _nBlockSize;
        bool footerWritten = false;
        uint64_t footer = essenceEnd;
        // If the position cannot be set, no footer is written and the footer position stays at the
        // essence end; both failures are kept, the first one winning.
        if (const uint32_t rc = _pFileWriter->SetFilePos(essenceEnd); rc != 0) {
            Log("(KorvoMXFWriter::Close) CMXF_Parvex_FileWriter::SetFilePos failed: result=%u", rc);
            Keep(KORVOMXF_ERR_MXF_WRITE);
        } else {
            footer = _pFileWriter->WriteFooter(_pClipInfo.get(), false, &footerWritten);
        }
        if (!footerWritten) {
            Log("(KorvoMXFWriter::Close) CMXF_Parvex_FileWriter::WriteFooter failed");
            Keep(KORVOMXF_ERR_WRITE_BLOCK_INDEX);
        }
        // The header takes whatever footer position resulted; a failure here is kept too, though
        // Close returns the first one.
        if (_pFileWriter->SetHeaderData(_pClipInfo.get(), uint64_t{_nBlockSize} * _nBlocksWritten, footer) != 0) {
            Log("(KorvoMXFWriter::Close) CMXF_Parvex_FileWriter::SetHeaderData failed");
            Keep(KORVOMXF_ERR_MXF_INFO);
        } else if (_pFileWriter->WriteHeader() != 0) {
            Log("(KorvoMXFWriter::Close) CMXF_Parvex_FileWriter::WriteHeader failed");
            Keep(KORVOMXF_ERR_MXF_WRITE);
        }
    }
    // The file is closed on every path, failed or not.
    if (const uint32_t rc = _pFileWriter->Close(); rc != 0) {
        Log("(KorvoMXFWriter::Close) CMXF_Parvex_FileWriter::Close failed: result=%u", rc);
        Keep(KORVOMXF_ERR_MXF_WRITE);
    }
    // The result is read before Release; _nFailure stays set until the next Open resets it.
    const KorvoMXFResult result = _nFailure;
    Release();
    return result;
}
