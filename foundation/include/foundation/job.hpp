#pragma once
// Jobs: the whole tree of a supervised child, including descendants that start a group or session of
// their own or fork twice to leave their parent, ended together whichever way their owner ends.
//
// Two forms, chosen when the host opens:
// - cgroup: where a cgroup v2 can be made below our own (a delegated subtree), each job is a cgroup
//   of its own below "lw-<owner name>-<pid>-<start>-<n>", and closing it is cgroup.kill;
// - marks: otherwise the owner becomes a child subreaper and closing a job is SIGKILL to the child's
//   group, then to every process found carrying the job's mark or below the child by parent ids.
// In both forms every process of a job carries the mark LW_JOB=<owner name>:<owner>:<job> in its
// environment and the child gets the parent-death signal.
//
// Whichever way the owner ends (SIGKILL included), a watchdog process that the host starts wakes when
// the owner's end of a pipe closes and closes every job the owner left. A host that opens closes what
// dead owners of the same name left (processes, cgroups) and hands back the records they wrote.
//
// Only processes of our own user that carry a mark of a job we made, or lie in its cgroup, or descend
// from its child, are ever signalled; never pid 1 or below, never ourselves.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace fdn {

enum class JobForm { cgroup, marks };

struct JobHostOptions {
    // A plain word naming the kind of owner ("re-diru"): a host closes only what dead owners of the
    // same name left.
    std::string owner_name;
    // Where each job's record is kept while the job lives; empty: jobs keep no record.
    std::string records_dir;
    // False: the marks form even where a cgroup could be made.
    bool use_cgroup = true;
    // False: no watchdog (tests of what the next start finds).
    bool watchdog = true;
};

class Job;

class JobHost : public std::enable_shared_from_this<JobHost> {
public:
    // Chooses the form, starts the watchdog, closes what dead owners left.
    static Result<std::shared_ptr<JobHost>> open(JobHostOptions options);
    ~JobHost();
    JobHost(const JobHost&) = delete;
    JobHost& operator=(const JobHost&) = delete;

    JobForm form() const;
    // The records of the jobs that dead owners left, as they wrote them; those jobs are closed.
    const std::vector<std::string>& left_records() const;

    // A new, empty job; `record` (when records are kept) stays on disk until the job is closed and
    // dropped, so that the next start can tell what a dead owner was doing.
    Result<std::unique_ptr<Job>> create_job(std::string record = {});

    // Holds the job open until the host ends, for a child whose end must not end what it started
    // (ProcessSpec::job_outlives_child). Jobs of another host are closed at once instead. Kept jobs
    // that have nothing running any more are let go as further ones come.
    void keep(std::unique_ptr<Job> job);
    std::size_t kept_jobs() const;

    struct State;

private:
    explicit JobHost(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// One job. Dropping it closes it (whatever still runs in it is killed) and removes its record.
class Job {
public:
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // "LW_JOB" and its value, for the environment of the job's child.
    static constexpr const char* kMarkName = "LW_JOB";
    const std::string& mark() const;
    // A descriptor of the job's cgroup.procs, open for writing: the child writes "0" to it between
    // fork and exec. -1 in the marks form.
    int cgroup_procs_fd() const;
    // The host that made the job; none once the host keeps it.
    std::shared_ptr<JobHost> host() const;

    // SIGKILL to every process of the job; `leader` is the job's child, still unreaped (its group id
    // then names its group), or 0. The leader itself is left for its owner to reap; other processes
    // that were reparented to us are reaped here.
    void close(int leader);

    struct State;

private:
    friend class JobHost;
    explicit Job(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace fdn
