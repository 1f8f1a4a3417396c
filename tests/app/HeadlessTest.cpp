/*
 * Runs the shared fault table through the headless mode. The fixture builds a controller over a
 * real unzipper, gives it the temporary program folder and the test server's address, runs one
 * archive command, and checks what was written to standard output and standard error. A test sets
 * its state first: ChooseDownloadFolder writes into the program folder, SetServerAddress replaces
 * the address, and FolderInUse must name the folder that the success line should report.
 */
#include "Headless.h"

#include "AbUnzper.h"
#include "UpdateController.h"
#include "UpdateFaults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

// The fault table (UpdateFaults.h) through the headless mode, which has no
// toolkit: on Windows it runs under Wine too.
class HeadlessDriver : public ::testing::Test {
protected:
    void ChooseDownloadFolder(const std::string& folder)
    {
        ProgramFolder.Write("Cartella_download.txt", folder + "\r\n");
    }
    void SetServerAddress(const std::string& address) { FServerAddress = address; }

    // Returns an empty pair on success. On failure it returns the message after "velocarta: " and
    // the rest of standard error, or the whole of standard error if that prefix is missing. For
    // example, "scarico\nvelocarta: errore\naltro\n" gives {"errore", "altro\n"}.
    std::pair<std::string, std::string> RunCommand(const TArchiveCommand& command)
    {
        TAbUnZipper unzipper;
        TUpdateController controller(unzipper);
        controller.SetProgramFolder(ProgramFolder.String());
        controller.SetUpdateServerAddress(FServerAddress);
        controller.SetTimeouts(5, 1);
        std::ostringstream out, err;
        const int status = RunHeadless(controller, command.Name, out, err, false);
        std::string text = err.str();
        // Progress lines first, then "velocarta: " and the message.
        const std::size_t at = text.find("velocarta: ");
        if (status == 0) {
            EXPECT_EQ(at, std::string::npos) << text;
            const std::string what =
                command.Name == std::string("normali") ? "Autovelox normali" : "Autovelox Premium";
            EXPECT_TRUE(out.str().starts_with(what + " aggiornati: ")) << out.str();
            EXPECT_TRUE(out.str().ends_with(" file in " + FolderInUse + "\n")) << out.str();
            return {};
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.str(), "");
        if (at == std::string::npos)
            return {text, ""};
        text = text.substr(at + std::strlen("velocarta: "));
        const std::size_t lineEnd = text.find('\n');
        return {text.substr(0, lineEnd), text.substr(lineEnd + 1)};
    }

    TUpdateTestServer Server;
    TestDir ProgramFolder;
    TestDir Downloads;
    std::string FolderInUse;

private:
    // This initialiser can use Server because Server is declared earlier and so is already
    // constructed.
    std::string FServerAddress = Server.Url("");
};

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Headless, FaultTable, HeadlessDriver);
