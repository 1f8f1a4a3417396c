#include "AbZBrows.h"

#include "AbBzip2Typ.h"
#include "AbGzTyp.h"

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
    if (const auto* gzip = dynamic_cast<const TAbGzipArchive*>(FArchive.get()))
        return gzip->TarAutoHandle();
    if (const auto* bzip2 = dynamic_cast<const TAbBzip2Archive*>(FArchive.get()))
        return bzip2->TarAutoHandle();
    return false;
}

void TAbCustomZipBrowser::SetTarAutoHandle(bool Value)
{
    FTarAutoHandle = Value;
    auto* gzip = dynamic_cast<TAbGzipArchive*>(FArchive.get());
    auto* bzip2 = dynamic_cast<TAbBzip2Archive*>(FArchive.get());
    if ((!gzip || gzip->TarAutoHandle() == Value) && (!bzip2 || bzip2->TarAutoHandle() == Value))
        return;
    if (gzip)
        gzip->SetTarAutoHandle(Value);
    else
        bzip2->SetTarAutoHandle(Value);
    ConfigureArchive();
    FArchive->Load();
    NotifyChange();
}

std::unique_ptr<TAbArchive> TAbCustomZipBrowser::CreateArchive(TAbArchiveType Type, const std::string& Name,
                                                               TStream* Stream)
{
    std::unique_ptr<TAbArchive> archive = TAbBaseBrowser::CreateArchive(Type, Name, Stream);
    if (auto* gzip = dynamic_cast<TAbGzipArchive*>(archive.get()))
        gzip->SetTarAutoHandle(FTarAutoHandle);
    else if (auto* bzip2 = dynamic_cast<TAbBzip2Archive*>(archive.get()))
        bzip2->SetTarAutoHandle(FTarAutoHandle);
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
