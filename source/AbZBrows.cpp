#include "AbZBrows.h"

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
    return false;
}

void TAbCustomZipBrowser::SetTarAutoHandle(bool Value)
{
    FTarAutoHandle = Value;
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
