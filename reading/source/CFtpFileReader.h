#pragma once

#include <cstdint>
#include <string>

#include "ftp/CKorvoFtpClient.h"
#include "platform/PageBuffer.h"
#include "reading/source/CSourceReader.h"

// A source on a file of an FTP server ("ftp://user:password@host:port/path"), read through the system's FTP
// client with a small read-ahead buffer.
class CFtpFileReader : public CSourceReader, public CKorvoFtpClient
{
public:
    static constexpr uint32_t kDefaultBufferSize = 0x2000;
    // Seek modes: byte positions, or field positions the server resolves.
    static constexpr int kByteSeek = 1;
    static constexpr int kFieldSeek = 2;

    // A buffer size of 0 reads straight into the caller's buffer.
    CFtpFileReader(const std::string& logName, uint32_t bufferSize);
    ~CFtpFileReader() override;

    // -100 for a null URL; the FTP client's code when connecting, sizing or opening fails.
    int32_t Open(const char* url, uint32_t low, uint32_t high) override;
    void Close() override;
    bool IsOpen() override;
    bool IsAtEnd() override;
    int32_t Read(uint8_t* buffer, uint32_t size, uint32_t* read) override;
    int32_t Seek(uint64_t* position) override;
    int32_t Move(int64_t delta) override;
    int64_t GetSize() override { return _nFileSize; }
    void GetName(std::string& name) override { name = _szUrl; }
    int32_t GetPath(char* buffer, uint32_t capacity) override;
    // "SeekMode": a value beginning "FieldSeek" seeks by field, none by byte.
    int32_t SetOption(const char* name, const char* value) override;
    // "FTPREPLY": the client's last reply text.
    int32_t GetInfo(const char* name, char* buffer, uint32_t capacity) override;

    int GetSeekMode() const { return _nSeekMode; }

private:
    int DirectRead(uint8_t* destination, uint32_t size, uint32_t* count);
    void EmptyBuffer(uint64_t position);

    std::string _szUrl;
    int _nSeekMode = kByteSeek;
    int64_t _nFileSize = 0;
    platform::PageBuffer _pBuffer;
    uint32_t _nBufferSize = 0;
    uint64_t _nBufferPos = 0;
    uint32_t _nFill = 0;
    uint32_t _nBytesLeft = 0;
    uint8_t* _pCursor = nullptr;
    int32_t _nChunkSize = -1;
};
