// SPDX-License-Identifier: Apache-2.0

// A Go supervisor of velnor-krun: it starts one machine, connects its
// stdin and stdout, reads how the launcher's part ended from the status
// descriptor, stops the machine on SIGTERM, SIGINT or a timeout, classifies
// every end, and removes the machine's vsock socket once its own machine
// has ended.
//
//	go run supervisor.go [--timeout SECONDS] [--spawner-returns] -- VELNOR-KRUN-OPTIONS... -- EXEC [ARG]...
//
// It prints one line, "supervisor: KIND STATUS MESSAGE", and exits with the
// guest program's status when the machine ran, or with the launcher's.
//
// Why one spawner goroutine on a locked thread, and Pdeathsig: the kernel
// sends a child its parent-death signal when the *thread* that forked it
// ends, not the process. Go runs goroutines on threads of its choosing and
// ends a thread when a goroutine that locked it returns. So every launcher
// is started by one goroutine that locks its OS thread and lives as long as
// the supervisor; the others hand it their requests. And the signal must be
// set in the child before exec (SysProcAttr.Pdeathsig): the launcher arms
// its own guard only once it runs, and a thread that ended before that has
// already handed the child to another thread of this process, which the
// guard then watches instead. --spawner-returns shows the other side: the
// spawner ends its thread right after the start, and the machine is killed.
package main

import (
	"bufio"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"os/exec"
	"os/signal"
	"runtime"
	"strconv"
	"syscall"
	"time"
)

// How one launch ended: "machine" (Status is the guest program's, 128 plus
// the signal's number where a signal ended the launcher), or the
// launcher's own: "usage", "host", "library", "memory", or, with nothing on
// the status channel, "parent-gone", "environment", "killed".
type outcome struct {
	Kind    string
	Status  int
	Message string
	Call    string
	Code    int
}

// One line of the status channel.
type statusLine struct {
	Event   string `json:"event"`
	Pid     int    `json:"pid"`
	Status  int    `json:"status"`
	Kind    string `json:"kind"`
	Call    string `json:"call"`
	Code    int    `json:"code"`
	Message string `json:"message"`
}

type launchRequest struct {
	args    []string
	started chan<- launched
}

type launched struct {
	cmd    *exec.Cmd
	status *os.File  // the status channel's read end
	stdout io.Reader // the machine's console output
	err    error
}

// spawner starts every launcher, from its own locked thread, and never
// returns (unless asked to show what happens when it does).
func spawner(requests <-chan launchRequest, returnAfterOne bool) {
	runtime.LockOSThread() // the thread every launcher's parent-death signal watches
	for r := range requests {
		r.started <- start(r.args)
		if returnAfterOne {
			return // the thread ends with this goroutine, and the machine with it
		}
	}
	select {}
}

func start(args []string) launched {
	reader, writer, err := os.Pipe()
	if err != nil {
		return launched{err: err}
	}
	// The status descriptor is the child's 3, ExtraFiles' first.
	cmd := exec.Command("velnor-krun", append([]string{"--status-fd", "3"}, args...)...)
	cmd.ExtraFiles = []*os.File{writer}
	cmd.Stderr = os.Stderr
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	// The machine's console: what the guest program reads and prints.
	stdin, err := cmd.StdinPipe()
	var stdout io.Reader
	if err == nil {
		stdout, err = cmd.StdoutPipe()
	}
	if err == nil {
		err = cmd.Start()
	}
	writer.Close() // ours; the child has its own
	if err != nil {
		reader.Close()
		return launched{err: err}
	}
	go func() {
		_, _ = io.Copy(stdin, os.Stdin)
		stdin.Close()
	}()
	return launched{cmd: cmd, status: reader, stdout: stdout}
}

// readStatus reads the status channel to its end: its last line, if any.
func readStatus(status *os.File) (statusLine, bool) {
	defer status.Close()
	var last statusLine
	seen := false
	scanner := bufio.NewScanner(status)
	scanner.Buffer(make([]byte, 8192), 8192)
	for scanner.Scan() {
		var line statusLine
		if json.Unmarshal(scanner.Bytes(), &line) == nil {
			last, seen = line, true
		}
	}
	return last, seen
}

// classify tells the guest's end from the launcher's.
func classify(state *os.ProcessState, last statusLine, seen bool) outcome {
	// Go's ExitCode() is -1 for a process a signal ended; the shell's view
	// of that is 128 plus the signal's number.
	status := state.ExitCode()
	signaled := false
	if ws, ok := state.Sys().(syscall.WaitStatus); ok && ws.Signaled() {
		status, signaled = 128+int(ws.Signal()), true
	}
	if seen && last.Event == "failed" {
		return outcome{last.Kind, status, last.Message, last.Call, last.Code}
	}
	if seen && last.Event == "starting" {
		message := ""
		if signaled {
			message = "ended by " + state.Sys().(syscall.WaitStatus).Signal().String()
		}
		return outcome{Kind: "machine", Status: status, Message: message}
	}
	switch {
	case signaled:
		return outcome{Kind: "killed", Status: status}
	case status == 137:
		return outcome{Kind: "parent-gone", Status: status}
	case status == 125:
		return outcome{Kind: "environment", Status: status, Message: "the launcher could not run here (see stderr)"}
	}
	return outcome{Kind: "usage", Status: status, Message: "refused before the status channel was read (see stderr)"}
}

// vsockSocket is the --vsock-sock value among the launcher's options.
func vsockSocket(args []string) string {
	for i := 0; i+1 < len(args) && args[i] != "--"; i++ {
		if args[i] == "--vsock-sock" {
			return args[i+1]
		}
	}
	return ""
}

func run(args []string, timeout time.Duration, spawnerReturns bool) outcome {
	requests := make(chan launchRequest)
	go spawner(requests, spawnerReturns)

	startedChan := make(chan launched)
	requests <- launchRequest{args, startedChan}
	l := <-startedChan
	if l.err != nil {
		return outcome{Kind: "environment", Status: 125, Message: l.err.Error()}
	}

	statusDone := make(chan struct{})
	var last statusLine
	var seen bool
	go func() {
		last, seen = readStatus(l.status)
		close(statusDone)
	}()
	// Wait only once the console is read to its end, as os/exec asks.
	waited := make(chan error, 1)
	go func() {
		_, _ = io.Copy(os.Stdout, l.stdout)
		waited <- l.cmd.Wait()
	}()

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	defer signal.Stop(stop)
	var deadline <-chan time.Time
	if timeout > 0 {
		deadline = time.After(timeout)
	}
	var err error
	for done := false; !done; {
		select {
		case err = <-waited:
			done = true
		case <-stop:
			_ = l.cmd.Process.Signal(syscall.SIGTERM)
		case <-deadline:
			_ = l.cmd.Process.Signal(syscall.SIGTERM)
			deadline = nil
			// A machine that does not end on SIGTERM ends on SIGKILL.
			go func() {
				time.Sleep(10 * time.Second)
				_ = l.cmd.Process.Kill()
			}()
		}
	}
	var exitErr *exec.ExitError
	if err != nil && !errors.As(err, &exitErr) {
		return outcome{Kind: "environment", Status: 125, Message: err.Error()}
	}
	<-statusDone
	result := classify(l.cmd.ProcessState, last, seen)
	// Only the socket our own machine left: another's is not ours to remove.
	if result.Kind == "machine" {
		if path := vsockSocket(args); path != "" {
			_ = os.Remove(path)
		}
	}
	return result
}

func main() {
	// The main goroutine keeps the main thread, which Go never ends: the
	// spawner then gets a thread of its own.
	runtime.LockOSThread()
	args := os.Args[1:]
	var timeout time.Duration
	spawnerReturns := false
	for len(args) > 0 && args[0] != "--" {
		switch {
		case args[0] == "--timeout" && len(args) > 1:
			seconds, err := strconv.Atoi(args[1])
			if err != nil {
				fmt.Fprintln(os.Stderr, "supervisor: --timeout takes whole seconds")
				os.Exit(2)
			}
			timeout = time.Duration(seconds) * time.Second
			args = args[2:]
		case args[0] == "--spawner-returns":
			spawnerReturns = true
			args = args[1:]
		default:
			fmt.Fprintln(os.Stderr, "usage: supervisor [--timeout SECONDS] [--spawner-returns] -- VELNOR-KRUN-OPTIONS... -- EXEC [ARG]...")
			os.Exit(2)
		}
	}
	if len(args) == 0 {
		fmt.Fprintln(os.Stderr, "usage: supervisor [--timeout SECONDS] [--spawner-returns] -- VELNOR-KRUN-OPTIONS... -- EXEC [ARG]...")
		os.Exit(2)
	}
	result := run(args[1:], timeout, spawnerReturns)
	line := fmt.Sprintf("supervisor: %s %d", result.Kind, result.Status)
	if result.Call != "" {
		line += fmt.Sprintf(" %s %d", result.Call, result.Code)
	}
	if result.Message != "" {
		line += " " + result.Message
	}
	fmt.Fprintln(os.Stderr, line)
	os.Exit(result.Status)
}
