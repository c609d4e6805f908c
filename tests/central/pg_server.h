// A real PostgreSQL server for one test: initdb in a temporary folder, pg_ctl start on a
// unix socket in that folder (no TCP port to collide with other tests), password
// authentication (scram-sha-256) for the user "trivex", stopped and removed by the
// destructor. As root, initdb and pg_ctl run as the postgres user (PostgreSQL refuses root).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trivex::central::testing {

class PgServer {
public:
    // Creates the cluster and starts the server; throws std::runtime_error with the log's
    // tail when it cannot. Tests run without fsync; a durable server (benchmarks) syncs
    // every commit as a production server does.
    explicit PgServer(bool durable = false);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;
    PgServer(PgServer&&) = delete;
    PgServer& operator=(PgServer&&) = delete;

    void Start();
    void Stop();  // fast shutdown: open transactions are rolled back

    // "host=DIR port=N dbname=postgres user=trivex", without the password.
    [[nodiscard]] std::string Conninfo() const;
    // The password, and a file holding it (mode 0600) for [central] password_file.
    [[nodiscard]] const std::string& Password() const { return FPassword; }
    [[nodiscard]] const std::filesystem::path& PasswordFile() const { return FPasswordFile; }
    // A folder for the test's own files (journals, configs), removed with the server.
    [[nodiscard]] const std::filesystem::path& Scratch() const { return FScratch; }

private:
    void RunPostgresTool(const std::vector<std::string>& arguments) const;
    [[nodiscard]] std::string LogTail() const;

    std::filesystem::path FRoot;     // owned by the server's user
    std::filesystem::path FScratch;  // owned by the test
    std::filesystem::path FPasswordFile;
    std::string FPassword;
    int FPort = 0;
    bool FRunning = false;
};

// Runs a program (no shell) and returns its exit status; its output goes to outputFile.
int RunProgram(const std::vector<std::string>& arguments, const std::filesystem::path& outputFile);

}  // namespace trivex::central::testing
