#pragma once

#include <functional>

// The server's service entry. The verbs keep their historical names; under
// them lies a systemd layer: the service is a systemd unit
// ("quillboxpro-sync.service", Type=notify) and systemctl is its control
// manager.
//
// First argument   Action
//   (none), -start, anything else   Run: when a service manager started the
//                   process, run the server here and end; else leave the
//                   console run to the caller
//   -install        write the unit, reload the manager (no enable, no start)
//   -remove, -uninstall   stop the unit, delete it, reload the manager
//   -stop           stop the unit
//   -help, ?        print the usage
//
// The verbs report what they do through the log and end with exit code 0.
class CWinServiceSkeleton {
  public:
    // Runs the server until it stops and returns the process exit code.
    using ServerBody = std::function<int()>;

    explicit CWinServiceSkeleton(ServerBody run_server = {});
    CWinServiceSkeleton(const CWinServiceSkeleton&) = delete;
    CWinServiceSkeleton& operator=(const CWinServiceSkeleton&) = delete;
    virtual ~CWinServiceSkeleton();

    // True when the program is to end now with ExitCode() (a verb ran, or
    // the server ran as a service and has stopped); false when the caller is
    // to run the server in the console. Only argv[1] is looked at.
    bool HandleCommandLine(int argc, char** argv);
    int ExitCode() const { return exit_code_; }

    virtual bool Install();
    virtual bool Remove();
    // True when the process ran as a service (the server body ran and has
    // returned), false for a console start.
    virtual bool Run();
    virtual bool Stop();

    // Usage text printed by "-help" and "?".
    static const char* Usage();

  protected:
    // The server itself; by default the body given at construction (exit
    // code 1 without one).
    virtual int RunServer();

  private:
    ServerBody run_server_;
    int exit_code_ = 0;
};
