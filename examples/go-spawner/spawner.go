// SPDX-License-Identifier: Apache-2.0

// An example of starting velnor-krun from a Go supervisor. The kernel sends
// the launcher its parent-death signal when the *thread* that forked it
// ends, and Go's runtime ends a locked thread with its goroutine. So every
// launcher is started by one goroutine that locks its OS thread first and
// never returns; the others hand it their requests. A request handler that
// started the launcher itself would see it killed once it returned.
//
//	go run spawner.go VELNOR-KRUN-OPTIONS... -- EXEC [ARG]...
//
// starts one launcher for a goroutine that returns at once, waits a second
// to show that the machine lives on, ends it with SIGTERM and prints how it
// ended; the status is 1 when the machine did not outlive its requester.
package main

import (
	"fmt"
	"os"
	"os/exec"
	"runtime"
	"syscall"
	"time"
)

type request struct {
	args    []string
	started chan *exec.Cmd
}

// spawner starts every launcher; it locks its thread and never returns.
func spawner(requests <-chan request) {
	runtime.LockOSThread()
	for r := range requests {
		spawnOne(r.args, r.started)
	}
	select {} // never returns, even once the channel is closed
}

func spawnOne(args []string, started chan<- *exec.Cmd) {
	cmd := exec.Command("velnor-krun", args...)
	cmd.Stdin, cmd.Stdout, cmd.Stderr = os.Stdin, os.Stdout, os.Stderr
	// Set in the child before exec: the machine ends with the thread that
	// started it, which must live as long as the machine should.
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		fmt.Fprintln(os.Stderr, "spawner:", err)
		cmd = nil
	}
	started <- cmd
}

func main() {
	requests := make(chan request)
	go spawner(requests)

	// A request handler: it asks for a machine and returns.
	launched := make(chan *exec.Cmd)
	go func() {
		started := make(chan *exec.Cmd)
		requests <- request{os.Args[1:], started}
		launched <- <-started
	}()
	cmd := <-launched
	if cmd == nil {
		os.Exit(125)
	}
	time.Sleep(time.Second)
	var status syscall.WaitStatus
	if pid, _ := syscall.Wait4(cmd.Process.Pid, &status, syscall.WNOHANG, nil); pid == cmd.Process.Pid {
		fmt.Println("spawner: the machine ended with its requester:", status.Signal())
		os.Exit(1)
	}
	fmt.Println("spawner: the machine outlived the goroutine that asked for it")
	cmd.Process.Signal(syscall.SIGTERM)
	err := cmd.Wait()
	fmt.Println("spawner: the machine ended:", err)
}
