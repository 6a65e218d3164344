"""cluster_spark through Spark's own faults: a Python worker killed while it
runs a task, and a task whose first attempt fails. On `local[2, 4]` Spark
retries a failed task up to four times, and the result must still be that of
cluster_lists, row for row.

A JVM holds one SparkContext, and the other Spark tests share theirs, so each
fault runs in a child process (this file run as a script) with its own
session; both children run side by side.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from test_spark import load_names

import _lowlevel

THRESHOLD = 0.7
FAULTS = ("killed worker", "failed task")


def fault_names():
    return load_names("orgnames.csv", 1_200) + load_names("families_6k.csv", 800) + [None, ""]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Each fault's child: its result and what it saw of the fault."""
    children = {}
    for fault in FAULTS:
        folder = tmp_path_factory.mktemp(fault.replace(" ", "_"))
        log = open(folder / "child.log", "w+")
        children[fault] = (folder, log, subprocess.Popen(
            [sys.executable, __file__, fault, str(folder)], stdout=log, stderr=subprocess.STDOUT
        ))
    found = {}
    for fault, (folder, log, child) in children.items():
        try:
            code = child.wait(timeout=900)
        except subprocess.TimeoutExpired:
            child.kill()
            code = child.wait()
        log.seek(0)
        found[fault] = (code, log.read(), folder / "outcome.json")
        log.close()
    return found


@pytest.mark.parametrize("fault", FAULTS)
def test_cluster_spark_survives_the_fault(outcomes, fault):
    code, log, path = outcomes[fault]
    assert code == 0, log[-6000:]
    outcome = json.loads(path.read_text())
    # The fault happened and cost Spark a task attempt, which it retried.
    assert outcome["failed_tasks"] >= 1, log[-6000:]
    if fault == "killed worker":
        assert outcome["killed"], "no busy Python worker was found to kill"
    else:
        assert outcome["retried"]
    expected = _lowlevel.cluster_lists(fault_names(), threshold=THRESHOLD)
    assert [outcome["cluster_id"], outcome["canonical"], outcome["flagged"]] == list(expected)


# --- the child ------------------------------------------------------------------


def children_of(pid):
    """The ids of the live processes whose parent is `pid`, and their command lines."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = proc_stat(entry)
        if fields is None or int(fields[1]) != pid:
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue  # gone meanwhile
    return found


def cpu_ticks(pid):
    fields = proc_stat(pid)
    return None if fields is None else int(fields[11]) + int(fields[12])  # utime + stime


def kill_a_busy_worker(jvm_pid, done, killed):
    """Kills the first of the pyspark daemon's workers seen using the CPU,
    that is, running a task, and records its pid."""
    last = {}
    while not done.is_set() and not killed:
        for daemon, command in children_of(jvm_pid).items():
            if "pyspark.daemon" not in command:
                continue
            for worker in children_of(daemon):
                ticks = cpu_ticks(worker)
                if ticks is not None and worker in last and ticks > last[worker]:
                    os.kill(worker, signal.SIGKILL)
                    killed.append(worker)
                    return
                last[worker] = ticks
        time.sleep(0.01)


def failed_tasks(sc):
    tracker = sc.statusTracker()
    total = 0
    for job in tracker.getJobIdsForGroup(None):
        info = tracker.getJobInfo(job)
        for stage in info.stageIds if info else ():
            stage_info = tracker.getStageInfo(stage)
            total += stage_info.numFailedTasks if stage_info else 0
    return total


def retrying_session(app, conf):
    """A session on local[2, 4], which retries a failed task up to four
    times, set up like the shared session of the other Spark tests."""
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    builder = (
        SparkSession.builder.master("local[2, 4]")
        .appName(app)
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.sql.adaptive.enabled", "false")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
    )
    for key, value in conf.items():
        builder = builder.config(key, value)
    session = builder.getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    return session


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command name (which may hold
    spaces), or None for a process gone meanwhile."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def run_child(fault, folder):
    from pyspark import TaskContext

    from lowlevel_spark import cluster_spark

    spark = retrying_session(f"lowlevel-fault-{fault}", {"spark.driver.memory": "700m"})
    sc = spark.sparkContext
    names = fault_names()
    rows = list(enumerate(names))
    outcome = {}
    done = threading.Event()
    killed = []
    if fault == "killed worker":
        df = spark.createDataFrame(rows, "pos long, name string").repartition(4, "pos")
        killer = threading.Thread(
            target=kill_a_busy_worker, args=(sc._gateway.proc.pid, done, killed), daemon=True
        )
        killer.start()
    else:
        failed_marker = os.path.join(folder, "failed")
        retried_marker = os.path.join(folder, "retried")

        def rows_of(partition, items):
            # The first attempt of one partition's task fails, once in the
            # whole run; a retry of it leaves a mark.
            if partition == 1:
                attempt = TaskContext.get().attemptNumber()
                if attempt == 0 and not os.path.exists(failed_marker):
                    open(failed_marker, "w").close()
                    raise RuntimeError("the first attempt of this task fails")
                if attempt > 0:
                    open(retried_marker, "w").close()
            return items

        df = spark.createDataFrame(
            sc.parallelize(rows, 4).mapPartitionsWithIndex(rows_of), "pos long, name string"
        )
    out = cluster_spark(df, "name", threshold=THRESHOLD).orderBy("pos").collect()
    done.set()
    outcome["cluster_id"] = [r["cluster_id"] for r in out]
    outcome["canonical"] = [r["canonical"] for r in out]
    outcome["flagged"] = sorted({r["cluster_id"] for r in out if r["flagged"]})
    outcome["killed"] = killed
    outcome["retried"] = os.path.exists(os.path.join(folder, "retried"))
    outcome["failed_tasks"] = failed_tasks(sc)
    spark.stop()
    with open(os.path.join(folder, "outcome.json"), "w") as f:
        json.dump(outcome, f)


if __name__ == "__main__":
    run_child(sys.argv[1], sys.argv[2])
