#pragma once
// A disk that hangs: every write waits until the test lets it go, then fails.

#include <future>
#include <utility>

#include "common/CFileWriter.h"

namespace writertest
{

class BlockingFileWriter : public CFileWriter
{
public:
    explicit BlockingFileWriter(std::shared_future<void> release) : _release(std::move(release)) {}
    int OnWriteDone(uint32_t, double) override
    {
        _release.wait();
        return 1;
    }

private:
    std::shared_future<void> _release;
};

}  // namespace writertest
