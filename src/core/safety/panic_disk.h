// The sealed piece files of panic recordings on this device: "<files>/panic/<folder>/<n>.bin", one
// folder per recording, with the camera parts of a recording in a subfolder named after their kind.
//
// Folder names and kinds come from this device ("rec-" + start time) or from the server (a recording id
// for a copy, a part kind), so they never become path parts as they are: each is written as one safe
// file name that stands for exactly one text, and no folder name can point outside the panic folder or
// at the panic folder itself. Every folder and file made here is readable by the owner only.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>
#include <optional>
#include <utility>

// A folder of pieces: a recording's folder, for the audio pieces, or its subfolder of one part kind.
struct PanicFolder {
    QString folder;
    QString kind = QStringLiteral("audio");

    // A plain folder name stands for its audio pieces.
    PanicFolder(QString folder) : folder(std::move(folder)) {}
    PanicFolder(const char* folder) : folder(QString::fromUtf8(folder)) {}
    PanicFolder(QString folder, QString kind) : folder(std::move(folder)), kind(std::move(kind)) {}

    bool isAudio() const { return kind == QLatin1String("audio"); }
};

// The folder of a recording's parts of a kind: the recording folder itself for "audio", its subfolder
// named after the kind otherwise.
PanicFolder partFolder(const QString& folder, const QString& kind);

class PanicDisk {
public:
    // The program's files folder: the application support folder's "files", unless a test chose another.
    static QString filesDir();
    static void setFilesDirForTest(const QString& folder);
    // "<files>/panic"; nothing is created.
    static QString root();

    // The text as one file name: letters, digits, "_" and "-" stay, every other UTF-8 byte becomes "%"
    // and two upper-case hex digits, and the empty text becomes "%". Different texts give different
    // names, and no name is ".", ".." or holds a separator.
    static QString safeName(const QString& text);
    // Whether a text from the server may name a recording: 1 to 128 letters, digits, "_" and "-".
    static bool plainName(const QString& text);
    // Whether a text from the server is a part kind: "audio", "front" or "back".
    static bool partKind(const QString& kind);

    static QString dir(const PanicFolder& folder);
    // Writes piece `number` whole under a temporary name, flushes it and moves it over "<number>.bin";
    // creates the folders first. Throws std::runtime_error when it cannot.
    static void put(const PanicFolder& folder, qint64 number, QByteArrayView bytes);
    // The piece's bytes; nothing when the file does not exist. Throws std::runtime_error when an existing
    // file cannot be read.
    static std::optional<QByteArray> get(const PanicFolder& folder, qint64 number);
    // Deletes the folder with everything in it (for a recording folder, its part subfolders too);
    // failures are ignored.
    static void remove(const PanicFolder& folder);
    // The numbers of the piece files directly in the folder; empty for an absent folder.
    static QSet<qint64> seqs(const PanicFolder& folder);

    // Creates the folder and any missing parents, each new one owner-only. Throws std::runtime_error when
    // it cannot.
    static void makeDirs(const QString& path);
};
