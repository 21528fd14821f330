/* The floor for a whole run's cost against a device library: a minimal C
 * program that makes the run's library calls with the same arguments, writes
 * the bytes of a recorded transcript to standard output as qmx27demo does
 * (whole 128-byte blocks), waits for a line and exits. Nothing else: no
 * checks, no signal handling, no formatting. */
#include <stdio.h>
#include <unistd.h>

#include "qmx27api.h"

static char transcript[64 * 1024];
static uint32_t raw[2501];
static uint32_t processed[2501];
static double frequency[16];

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    FILE* file = fopen(argv[1], "rb");
    if (file == NULL) return 2;
    const size_t size = fread(transcript, 1, sizeof transcript, file);
    fclose(file);

    ModuleDescriptor desc = {0};
    QMX27_Init(&desc);
    QMX27_Open(&desc, desc.ConnAddr, desc.ConnPort, desc.CrateId, 5, "qmx27.ttf");
    desc.LChannelCount = 16;
    for (int32_t channel = 0; channel < 16; ++channel) {
        double high = 0.2;
        double low = -0.2;
        desc.LChannelTable[channel] = QMX27_CreateLChannel(channel / 2 + 1, &high, &low, 0, 0);
    }
    desc.ConfigFlag = 1;
    desc.Fs = 100000.0;
    desc.Base = 32768;
    desc.AcqTime = 5000;
    QMX27_Config(&desc);
    QMX27_Start(&desc);
    for (int portion = 0; portion < 5; ++portion) {
        uint32_t words = 64;
        QMX27_Recv(&desc, raw, NULL, words, 2000);
        QMX27_ProcessData(&desc, raw, processed, frequency, &words);
    }
    QMX27_Stop(&desc);
    QMX27_Close(&desc);

    for (size_t at = 0; at < size; at += 128) {
        const size_t n = size - at < 128 ? size - at : 128;
        if (write(1, transcript + at, n) != (ssize_t)n) return 1;
    }
    char byte = 0;
    while (read(0, &byte, 1) == 1 && byte != '\n') {
    }
    return 0;
}
