// A zip archive opened over bytes in memory, with the extraction routines
// bound the way the unzipper binds them.
#pragma once

#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "Classes.h"

#include <memory>
#include <string>

inline std::unique_ptr<TAbZipArchive> OpenZipArchive(TStream& stream, const std::string& name)
{
    auto archive = std::make_unique<TAbZipArchive>(stream, name);
    archive->SetExtractHelper(AbExtractZipItem);
    archive->SetExtractToStreamHelper(AbExtractZipItemToStream);
    archive->SetTestHelper(AbVerifyZipItem);
    archive->Load();
    return archive;
}

struct Opened {
    std::unique_ptr<TMemoryStream> Stream;
    std::unique_ptr<TAbZipArchive> Archive;
};

inline Opened Open(const std::string& bytes, const std::string& name = "test.zip")
{
    Opened opened;
    opened.Stream = std::make_unique<TMemoryStream>();
    opened.Stream->WriteBuffer(bytes.data(), bytes.size());
    opened.Archive = OpenZipArchive(*opened.Stream, name);
    return opened;
}
