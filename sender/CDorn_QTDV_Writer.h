#pragma once

#include <string>
#include <vector>

#include "sender/CDornMediaWriter.h"

class CQTDVWriter;

// Writes the played-out clip as a self-contained QuickTime DV movie.
class CDorn_QTDV_Writer : public CDornMediaWriter
{
public:
    CDorn_QTDV_Writer(const char* louthIdMain, const char* varIdMain, const char* louthIdBackup,
                      const char* varIdBackup);
    ~CDorn_QTDV_Writer() override;

    int Open(const char* path, uint8_t pictureCode, int64_t bitrate, int channels, int sampleBits, int one,
             CTimeCode start, int64_t duration) override;
    int AddPicture(const DornFrame* frame) override;
    int AddAudio(int channel, const DornFrame* frame) override;
    int Close(bool cancelled) override;
    void GetLouthIdMain(std::string& out) const override { out = _szLouthIdMain; }
    void GetVarIdMain(std::string& out) const override { out = _szVarIdMain; }
    void GetLouthIdBackup(std::string& out) const override { out = _szLouthIdBackup; }
    void GetVarIdBackup(std::string& out) const override { out = _szVarIdBackup; }

    // Black frames before the clip's first picture wait for it (at most this many), to take the aspect it states.
    static constexpr size_t kMaxHeldFillers = 250;

private:
    // Writes the held black frames, each with its sound, in the clip's aspect or as they are.
    int WriteHeld(bool clipAspect);

    CQTDVWriter* _pMovie = nullptr;  // the media writer, while open
    // The sound of each held black frame, per channel.
    std::vector<std::vector<std::vector<float>>> _heldSound;
    bool _bHolding = false;          // black frames wait for the clip's first picture
    bool _bAspectSettled = false;    // a picture of the clip has given the aspect
    std::string _szLouthIdMain, _szVarIdMain, _szLouthIdBackup, _szVarIdBackup;
};
