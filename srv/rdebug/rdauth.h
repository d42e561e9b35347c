// Credentials of the remote debugger: which user id and token a front end
// must show in its start-up message.
//
// The token is the configured one when a setting gives it; otherwise a
// random token made at set-up and written to a file of mode 0600 in the
// user's runtime directory ($XDG_RUNTIME_DIR/corvcore, or /tmp/corvcore-UID
// when that is unset), named rdebug-PID.token, for a front end of the same
// user to read. The file is removed when the process ends. The token is
// never logged. The listener's port goes to a file beside it.
#pragma once

#include <string>

// Sets the credentials up; configured: the token setting (null or empty:
// make a random one). 0, or -1 when no token can be made or written.
int rd_auth_setup(const char* configured);
// 1 when user is the process owner (login name or decimal uid) and token is
// the token; the token is compared in constant time.
int rd_auth_check(const std::string& user, const std::string& token);
// Writes the listener's port to rdebug-PID.port beside the token file (also
// when the token came from a setting), for a front end to find; 0 or -1.
int rd_auth_write_port(int port);
// Path of the token file, "" when the token came from a setting.
const std::string& rd_auth_token_path();
// Removes the token file (also run at exit).
void rd_auth_cleanup();
