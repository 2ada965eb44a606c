// The service's handlers: the start-up sequence (settings, journal, language, templates, worker)
// and the stop of the mailing worker. They run on the service thread only, which owns the worker.
#pragma once

#include <cstddef>
#include <string>

namespace qvn {

// The base directory given on the command line (absolute, ending with "/"); empty: the program's
// directory. Set before the service thread starts.
extern std::string BaseDirOption;

// The directory of the running program file, ending with "/". Raises qvn::Error.
std::string ProgramDir();

// Sets BaseDir and SettingsPath from BaseDirOption and reads the settings there (nothing written).
// Raises qvn::Error.
void ReadBaseFolderSettings();
// Aims the session pool at the database of the settings, with room for `maxSessions` sessions.
void AimPoolAtSettings(size_t maxSessions);

// Start-up: true when the service may run. On false `failure` holds the journaled reason
// ("Error. Init QVN Mail Daemon. " and the cause), which the journal may not have received.
bool InitMailDaemon(std::string& failure);
// Creates the running worker; false (and a journal line) when it cannot be created.
bool InitQVNThread();
// Asks the worker, if one was started, to end and waits for it without a time limit.
void StopQVNThread();

// The start and stop handlers: InitMailDaemon plus the "started" line; StopQVNThread plus the
// "stopped" line.
bool ServiceStart(std::string& failure);
void ServiceStop();

}  // namespace qvn
