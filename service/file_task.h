#pragma once
// A local file played whole from the disk.
#include "foundation/file.h"
#include "service/base_task.h"

class file_task : public base_task {
public:
    file_task(mini_log* log, task_manager* manager);
    ~file_task() override;

    int32_t Start(const std::wstring& address) override;
    int32_t Stop() override;
    int32_t Read(void* buffer, int32_t length) override;
    std::optional<file_span> ReadSpan(int32_t length) override;
    // Past the end (of a non-empty file) the position goes to the end and
    // the size is returned, so the next read reports the end.
    int64_t Seek(int64_t position) override;
    int64_t GetSize() override;
    bool IsInit() override;
    int64_t GetDownloadSize() override;
    double GetDownloadRate() override;
    bool GetBufferInfo(int32_t& size, int32_t& buffered) override;
    void CloseBufferInfo() override;

private:
    bool opened_ = false;
    mini_file file_;
};
