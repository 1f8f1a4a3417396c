/*
 * Keeps the zip-related settings on the browser and mirrors them into the open archive. Each
 * setter stores its value and passes it on only when OpenZip finds a zip archive open.
 * ConfigureArchive reapplies all of them after the base configuration, so a newly opened zip gets
 * them too. Tar settings reach compressed archives at creation in CreateArchive, and
 * SetTarAutoHandle reloads an open archive whose setting differs.
 */
#include "AbZBrows.h"

#include "AbCmpTar.h"

void TAbCustomZipBrowser::SetPassword(const std::string& Value)
{
    FPassword = Value;
    if (TAbZipArchive* zip = OpenZip())
        zip->SetPassword(Value);
}

void TAbCustomZipBrowser::SetOnRequestLastDisk(TAbRequestDiskEvent Value)
{
    FOnRequestLastDisk = std::move(Value);
    if (TAbZipArchive* zip = OpenZip())
        zip->SetOnRequestLastDisk(FOnRequestLastDisk);
}

void TAbCustomZipBrowser::SetOnRequestNthDisk(TAbRequestNthDiskEvent Value)
{
    FOnRequestNthDisk = std::move(Value);
    if (TAbZipArchive* zip = OpenZip())
        zip->SetOnRequestNthDisk(FOnRequestNthDisk);
}

bool TAbCustomZipBrowser::TarAutoHandle() const
{
    if (const auto* compressed = dynamic_cast<const TAbCompressedTarArchive*>(FArchive.get()))
        return compressed->TarAutoHandle();
    return false;
}

void TAbCustomZipBrowser::SetTarAutoHandle(bool Value)
{
    FTarAutoHandle = Value;
    auto* compressed = dynamic_cast<TAbCompressedTarArchive*>(FArchive.get());
    // Nothing more to do when no compressed archive is open or it already has this value, which
    // avoids a needless reload.
    if (!compressed || compressed->TarAutoHandle() == Value)
        return;
    compressed->SetTarAutoHandle(Value);
    ConfigureArchive();
    // The directory is loaded again under the new setting, and listeners are told only afterwards.
    FArchive->Load();
    NotifyChange();
}

std::unique_ptr<TAbArchive> TAbCustomZipBrowser::CreateArchive(TAbArchiveType Type, const std::string& Name,
                                                               TStream* Stream)
{
    std::unique_ptr<TAbArchive> archive = TAbBaseBrowser::CreateArchive(Type, Name, Stream);
    if (auto* compressed = dynamic_cast<TAbCompressedTarArchive*>(archive.get())) {
        compressed->SetTarAutoHandle(FTarAutoHandle);
        compressed->SetKeepTarData(FKeepTarData);
    }
    return archive;
}

std::string TAbCustomZipBrowser::ZipfileComment() const
{
    const TAbZipArchive* zip = OpenZip();
    return zip ? zip->ZipfileComment() : std::string();
}

void TAbCustomZipBrowser::ConfigureArchive()
{
    TAbBaseBrowser::ConfigureArchive();
    if (TAbZipArchive* zip = OpenZip()) {
        zip->SetPassword(FPassword);
        zip->SetOnRequestLastDisk(FOnRequestLastDisk);
        zip->SetOnRequestNthDisk(FOnRequestNthDisk);
    }
}
