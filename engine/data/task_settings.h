#pragma once
// The task settings the data layer reads. The engine's configuration
// implements them; a data-layer test hands in a plain one, so nothing in
// this folder depends on how or where the settings are stored.
#include <cstdint>
#include <string>

class task_settings {
public:
    virtual ~task_settings() = default;

    // Bytes asked for the write cache (read once, when the cache is built).
    virtual uint32_t CacheSize() = 0;
    // Playback-order picking; the host switches it while the task runs.
    virtual bool GetSeqPicker() = 0;
    // Files are stored under their hash names instead of their own.
    virtual bool UseHashName() = 0;
    // What a file being downloaded carries after its final name; empty when
    // files are written under their final names from the start.
    virtual std::wstring TempExtension() = 0;
};
