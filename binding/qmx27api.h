/*
 * qmx27api.h - contract between a program and the QMX27 device library.
 *
 * The QMX27 is a frequency-measurement module that sits in a numbered slot of
 * a measurement crate. Its device library (qmx27api.dll on Windows,
 * libqmx27api.so on Linux) drives one module through the ten operations below
 * and shares one record with the caller, ModuleDescriptor.
 *
 * Conventions that hold for every operation:
 *  - All operations are called from one thread and block until they return.
 *  - Operations that return a QMX27_Result return 0 on success and any other
 *    value on failure. Codes carry no meaning beyond that; turn them into
 *    text with QMX27_GetErrorString.
 *  - The caller owns the descriptor and every buffer it passes; the library
 *    writes into them only during a call.
 *  - Integers are little-endian of the stated widths, reals are IEEE 754
 *    binary64, texts are zero-terminated byte strings.
 *
 * This header is valid C (C11) and C++.
 */
#ifndef QMX27API_H
#define QMX27API_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of the ten operations: the Windows API convention on
 * Windows, the platform's default elsewhere. */
#if defined(_WIN32)
#define QMX27_CALL __stdcall
#else
#define QMX27_CALL
#endif

/* Symbol visibility: the library's own build defines QMX27API_BUILD. */
#if defined(QMX27API_BUILD)
#if defined(_WIN32)
#define QMX27_API __declspec(dllexport)
#else
#define QMX27_API __attribute__((visibility("default")))
#endif
#else
#define QMX27_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of the operations that report success or failure: 0 is success. */
typedef int32_t QMX27_Result;

/* Sizes of the fixed fields of ModuleDescriptor. */
#define QMX27_CRATE_ID_FIELD_SIZE 34
#define QMX27_MAX_LCHANNELS 16
#define QMX27_MODULE_NAME_SIZE 16
#define QMX27_SERIAL_NUMBER_SIZE 24
#define QMX27_FIRMWARE_VERSION_SIZE 8
#define QMX27_FIRMWARE_DATE_SIZE 16
#define QMX27_FPGA_VERSION_SIZE 8

#pragma pack(push, 1)
/*
 * The record shared with the library: 216 bytes, no padding, little-endian.
 * The caller zero-fills it before QMX27_Init; the library fills and keeps it
 * from QMX27_Init until QMX27_Close. Fields marked library-owned are never
 * read or written by the caller.
 */
typedef struct ModuleDescriptor {
    uint8_t LibraryOwned0[4]; /* library-owned */
    uint32_t ConnAddr;        /* crate address; set by QMX27_Init */
    uint16_t ConnPort;        /* crate port; set by QMX27_Init */
    /* CrateId: zero-terminated text set by QMX27_Init, of the library's
     * length; the rest of the 34 bytes is library-owned. */
    char CrateId[QMX27_CRATE_ID_FIELD_SIZE];
    int32_t ConfigFlag;    /* set by the caller before QMX27_Config */
    int32_t LChannelCount; /* logical channels in LChannelTable */
    /* Words returned by QMX27_CreateLChannel, one per logical channel. */
    uint32_t LChannelTable[QMX27_MAX_LCHANNELS];
    double Fs;                   /* sampling rate, Hz */
    uint16_t Base;               /* time base */
    uint8_t LibraryOwned126[10]; /* library-owned */
    int32_t AcqTime;             /* acquisition time, milliseconds */
    int32_t TbaseQnt;            /* set by QMX27_Config */
    /* Identification texts, set by QMX27_Open. A library should terminate
     * each within its field; a reader must not rely on it. */
    char ModuleName[QMX27_MODULE_NAME_SIZE];
    char SerialNumber[QMX27_SERIAL_NUMBER_SIZE];
    char FirmwareVersion[QMX27_FIRMWARE_VERSION_SIZE];
    char FirmwareDate[QMX27_FIRMWARE_DATE_SIZE];
    char FPGA_Version[QMX27_FPGA_VERSION_SIZE];
} ModuleDescriptor;
#pragma pack(pop)

/* The layout is fixed by the library's binary interface. */
#ifdef __cplusplus
#define QMX27_STATIC_ASSERT static_assert
#else
#define QMX27_STATIC_ASSERT _Static_assert
#endif
QMX27_STATIC_ASSERT(sizeof(ModuleDescriptor) == 216, "ModuleDescriptor must be 216 bytes");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, LibraryOwned0) == 0, "offset of LibraryOwned0");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, ConnAddr) == 4, "offset of ConnAddr");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, ConnPort) == 8, "offset of ConnPort");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, CrateId) == 10, "offset of CrateId");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, ConfigFlag) == 44, "offset of ConfigFlag");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, LChannelCount) == 48, "offset of LChannelCount");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, LChannelTable) == 52, "offset of LChannelTable");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, Fs) == 116, "offset of Fs");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, Base) == 124, "offset of Base");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, LibraryOwned126) == 126,
                    "offset of LibraryOwned126");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, AcqTime) == 136, "offset of AcqTime");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, TbaseQnt) == 140, "offset of TbaseQnt");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, ModuleName) == 144, "offset of ModuleName");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, SerialNumber) == 160, "offset of SerialNumber");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, FirmwareVersion) == 184,
                    "offset of FirmwareVersion");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, FirmwareDate) == 192, "offset of FirmwareDate");
QMX27_STATIC_ASSERT(offsetof(ModuleDescriptor, FPGA_Version) == 208, "offset of FPGA_Version");
QMX27_STATIC_ASSERT(sizeof(double) == 8, "Fs is an IEEE 754 binary64 real");

/* ---- Library and module ------------------------------------------------ */

/*
 * QMX27_Init - prepare the library and find the crate.
 * @desc: the caller's descriptor, zero-filled.
 *
 * On success, 0 is returned, the descriptor is ready for the other
 * operations, and ConnAddr, ConnPort and CrateId hold the values with which
 * QMX27_Open reaches the crate.
 * On error, a non-zero code is returned; the descriptor may be partly filled
 * and must still be released with QMX27_Close.
 */
QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc);

/*
 * QMX27_Open - open the module in a crate slot and load its firmware.
 * @desc:     the descriptor QMX27_Init filled.
 * @ConnAddr: desc->ConnAddr, passed on unchanged.
 * @ConnPort: desc->ConnPort, passed on unchanged.
 * @CrateId:  address of desc->CrateId.
 * @Slot:     crate slot of the module, from 1.
 * @Firmware: name of the module's firmware file, a zero-terminated text; a
 *            name without a directory part is looked up by the library.
 *
 * On success, 0 is returned, the module is open, and ModuleName,
 * SerialNumber, FirmwareVersion, FirmwareDate and FPGA_Version hold its
 * identification texts.
 * On error, a non-zero code is returned.
 */
QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t ConnAddr,
                                             uint16_t ConnPort, char* CrateId, int32_t Slot,
                                             const char* Firmware);

/* ---- Measurement set-up ------------------------------------------------ */

/*
 * QMX27_CreateLChannel - define one logical channel on a physical input.
 * @PhysChannel: physical input of the module, from 1.
 * @LevelHigh:   address of the upper comparator level, volts.
 * @LevelLow:    address of the lower comparator level, volts.
 * @Option1, @Option2: channel options, 0 for the defaults.
 *
 * Returns the logical-channel word, to be stored in LChannelTable. There is
 * no failure result. The library may write through both level addresses, so
 * the caller sets them afresh before every call.
 */
QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double* LevelHigh,
                                                   double* LevelLow, int32_t Option1,
                                                   int32_t Option2);

/*
 * QMX27_Config - configure the measurement.
 * @desc: descriptor with ConfigFlag, LChannelCount, LChannelTable, Fs, Base
 *        and AcqTime set by the caller.
 *
 * On success, 0 is returned, the module is configured and TbaseQnt is filled;
 * the library may have adjusted Fs, Base and AcqTime.
 * On error, a non-zero code is returned.
 */
QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc);

/* ---- Acquisition ------------------------------------------------------- */

/*
 * QMX27_Start - start acquisition.
 * @desc: a configured descriptor.
 *
 * On success, 0 is returned and acquisition runs.
 * On error, a non-zero code is returned.
 */
QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor* desc);

/*
 * QMX27_Recv - receive data words from a running acquisition.
 * @desc:      the descriptor.
 * @Buffer:    receive buffer of at least @Wanted words, owned by the caller.
 * @Second:    a second buffer; pass NULL.
 * @Wanted:    number of words wanted.
 * @TimeoutMs: longest time to wait, milliseconds.
 *
 * Returns the number of words placed in @Buffer, never more than @Wanted; a
 * result equal to @Wanted is a complete portion, a smaller one (0 included)
 * a short portion. Returns within @TimeoutMs.
 * On error, a negative value is returned; there is no text for it.
 */
QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor* desc, uint32_t* Buffer, uint32_t* Second,
                                        uint32_t Wanted, int32_t TimeoutMs);

/*
 * QMX27_ProcessData - convert one received portion into frequencies.
 * @desc:      the descriptor.
 * @Source:    the words QMX27_Recv delivered.
 * @Dest:      a work buffer as large as @Source, written by the library.
 * @Frequency: array of at least LChannelCount reals.
 * @WordCount: on entry, the number of words in @Source; the library may
 *             overwrite it.
 *
 * On success, 0 is returned and Frequency[0 .. LChannelCount-1] hold one
 * value per logical channel, Hz, for the portion in @Source.
 * On error, a non-zero code is returned.
 */
QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t* Source,
                                                    uint32_t* Dest, double* Frequency,
                                                    uint32_t* WordCount);

/*
 * QMX27_Stop - stop acquisition.
 * @desc: the descriptor.
 *
 * On success, 0 is returned and acquisition has stopped.
 * On error, a non-zero code is returned.
 */
QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor* desc);

/*
 * QMX27_Close - release the module and the library.
 * @desc: the descriptor given to QMX27_Init.
 *
 * Releases whatever QMX27_Init and QMX27_Open acquired, in any state after
 * QMX27_Init was called, also after either of them failed. Call it exactly
 * once. The result is a code like the others; a caller may ignore it.
 */
QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor* desc);

/* ---- Diagnostics ------------------------------------------------------- */

/*
 * QMX27_GetErrorString - text for a result code.
 * @Code: a code returned by one of the operations above.
 *
 * Returns the address of a zero-terminated text in the ANSI code page, owned
 * by the library, or NULL. The text stays readable at least until the next
 * library call; the caller neither frees it nor writes into it.
 */
QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result Code);

#ifdef __cplusplus
}
#endif

#endif /* QMX27API_H */
