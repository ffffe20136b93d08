/*
 * Gives the base writer its transfer limits, refusing defaults for WriteData and SeekPos (-1) and
 * its logging. Log and Logf pass the object's prefix and log name to the static LogAs and LogAsV,
 * which work without an object, so work that outlives the writer can still log; LogAs drops
 * progress messages and sends warnings and errors to theLogManager.
 */
#include "writers/formatdata/CKorvoFormatDataWriter.h"

#include <cstdarg>
#include <cstdio>

#include "common/CLogManager.h"

CKorvoFormatDataWriter::CKorvoFormatDataWriter(uint32_t minTransfer, uint32_t maxTransfer)
    : _dwMinTransfer(minTransfer), _dwMaxTransfer(maxTransfer)
{
}

CKorvoFormatDataWriter::~CKorvoFormatDataWriter() = default;

int CKorvoFormatDataWriter::WriteData(const void*, uint32_t, uint32_t* written)
{
    // Zeroed so a caller that reads the count after the -1 sees no bytes taken.
    if (written)
        *written = 0;
    return -1;
}

int CKorvoFormatDataWriter::SeekPos(uint32_t, uint32_t)
{
    return -1;
}

void CKorvoFormatDataWriter::Log(int level, const char* text, int64_t value) const
{
    LogAs(_szPrefix, _szLogName, level, text, value);
}

void CKorvoFormatDataWriter::LogAs(const std::string& prefix, const std::string& logName, int level, const char* text,
                                   int64_t value)
{
    // Progress goes only to a status sink, which this system does not set.
    if (level < kWarning)
        return;
    theLogManager.LogTo(logName, "%s%s [%lli]", prefix.c_str(), text, static_cast<long long>(value));
}

void CKorvoFormatDataWriter::Logf(int level, int64_t value, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    LogAsV(_szPrefix, _szLogName, level, value, format, args);
    va_end(args);
}

void CKorvoFormatDataWriter::LogAsV(const std::string& prefix, const std::string& logName, int level, int64_t value,
                                    const char* format, va_list args)
{
    char text[1024];
    // Longer messages are cut to 1023 characters plus the terminator, never overflowing the array.
    std::vsnprintf(text, sizeof text, format, args);
    LogAs(prefix, logName, level, text, value);
}
