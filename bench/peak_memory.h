// Peak resident memory of a benchmark's timed region, read from /proc/self/status.
#pragma once

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <cstdio>

#include "bench_note.h"

// A "VmHWM:" or "VmRSS:" line of /proc/self/status in KiB, or -1.
inline qint64 statusKiB(const QByteArray& field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

class PeakMemory {
public:
    // Call right before the timed region: the peak starts again from the memory in use now.
    void start() {
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        reset_ = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
        clearRefs.close();
        startKiB_ = statusKiB("VmRSS:");
    }
    // Call right after it, before anything is torn down; with a name, also prints one line.
    void report(benchmark::State& state, const char* name = nullptr) const {
        const qint64 peakKiB = statusKiB("VmHWM:");
        state.counters["peak_MiB"] = double(peakKiB) / 1024.0;
        state.counters["growth_MiB"] = double(peakKiB - startKiB_) / 1024.0;
        state.counters["peak_reset"] = reset_ ? 1 : 0;
        if (name)
            benchNote("%s: peak RSS %.1f MiB, growth %.1f MiB\n", name, double(peakKiB) / 1024.0,
                        double(peakKiB - startKiB_) / 1024.0);
    }

private:
    bool reset_ = false;
    qint64 startKiB_ = 0;
};
