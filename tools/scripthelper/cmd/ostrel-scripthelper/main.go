// Command ostrel-scripthelper hosts one Go interpreter for the worker. The
// worker starts one per interpreter and talks to it over file descriptors 3
// (requests and replies from the worker) and 4 (to the worker); descriptors 0
// to 2 belong to the scripts. The helper ends when the worker closes its end.
package main

import (
	"context"
	"database/sql"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"reflect"
	"syscall"

	sqlite3 "github.com/mattn/go-sqlite3"
	"github.com/traefik/yaegi/stdlib/unrestricted"

	"ostrel-core/internal/discover"
	"ostrel-core/internal/gate/gateextract"
	"ostrel-core/internal/helper"
	"ostrel-core/internal/rpc"
	"ostrel-core/internal/secret/secretextract"
	"ostrel-core/internal/slog/slogextract"
	"ostrel-core/internal/workflow"
	"ostrel-core/internal/workflow/wfextract"
)

func init() {
	// Scripts open databases through database/sql under the driver name "sqlite".
	sql.Register("sqlite", &sqlite3.SQLiteDriver{})
}

func main() {
	in := os.NewFile(3, "from-worker")
	out := os.NewFile(4, "to-worker")
	if in == nil || out == nil {
		fmt.Fprintln(os.Stderr, "ostrel-scripthelper: run by the worker only (descriptors 3 and 4)")
		os.Exit(2)
	}
	// When memory runs out the kernel ends this helper (and what its scripts
	// start, which inherit the setting) before the worker. Without that
	// guarantee no script runs.
	if err := os.WriteFile("/proc/self/oom_score_adj", []byte("1000"), 0); err != nil {
		fmt.Fprintln(os.Stderr, "ostrel-scripthelper:", err)
		os.Exit(2)
	}
	// Processes a script starts must not inherit the channel: one that outlived
	// the helper would keep it open and the worker would never see the end.
	syscall.CloseOnExec(3)
	syscall.CloseOnExec(4)
	tables := helper.Tables{
		"unrestricted":                           unrestricted.Symbols,
		"ostrel-core/internal/gate/gate":         gateextract.Symbols,
		"ostrel-core/internal/secret/secret":     secretextract.Symbols,
		"ostrel-core/internal/workflow/workflow": wfextract.Symbols,
		"log/slog/slog":                          slogextract.Symbols,
	}
	for key, names := range wfextract.Records {
		tables[key] = map[string]map[string]reflect.Value{key: names}
	}
	svc := helper.NewService(tables)
	workflow.Attach(svc)
	handle := func(ctx context.Context, op string, args json.RawMessage) (interface{}, error) {
		// Commands that need no interpreter: reading Go source for the worker.
		if op == discover.Op {
			return discover.Handle(args)
		}
		return svc.Handle(ctx, op, args)
	}
	conn := rpc.New(in, out, handle)
	// A request marked as the worker's last ends the helper once answered;
	// the worker still ends what its scripts started.
	conn.OnEnd(func() { os.Exit(0) })
	svc.Attach(conn)
	if err := conn.Serve(); err != io.EOF {
		fmt.Fprintln(os.Stderr, "ostrel-scripthelper:", err)
		os.Exit(3)
	}
}
