package helper

import (
	"context"
	"encoding/json"
	"errors"
	"io"
	"strings"
	"testing"

	"ostrel-core/internal/gate/gateextract"
	"ostrel-core/internal/rpc"
)

// pair connects a service to a test "worker" whose handler serves the calls
// the helper makes back.
func pair(t *testing.T, worker rpc.Handler) *rpc.Conn {
	t.Helper()
	hr, ww := io.Pipe()
	wr, hw := io.Pipe()
	svc := NewService(Tables{"ostrel-core/internal/gate/gate": gateextract.Symbols})
	helperConn := rpc.New(hr, hw, svc.Handle)
	svc.Attach(helperConn)
	workerConn := rpc.New(wr, ww, worker)
	go helperConn.Serve()
	go workerConn.Serve()
	t.Cleanup(func() { ww.Close(); hw.Close() })
	return workerConn
}

func call(t *testing.T, c *rpc.Conn, op string, args interface{}) (map[string]json.RawMessage, error) {
	t.Helper()
	raw, err := c.Call(op, args)
	if err != nil {
		return nil, err
	}
	var m map[string]json.RawMessage
	if err := json.Unmarshal(raw, &m); err != nil {
		t.Fatal(err)
	}
	return m, nil
}

// newInterp creates an interpreter with the given symbol tables and returns
// its identity.
func newInterp(t *testing.T, c *rpc.Conn, symbols ...string) uint64 {
	t.Helper()
	res, err := call(t, c, "new", map[string]interface{}{"symbols": symbols})
	if err != nil {
		t.Fatal(err)
	}
	var id uint64
	if err := json.Unmarshal(res["interp"], &id); err != nil || id == 0 {
		t.Fatalf("new: no interpreter in %v", res)
	}
	return id
}

func handle(t *testing.T, raw json.RawMessage) uint64 {
	var h struct {
		H uint64 `json:"$h"`
	}
	if err := json.Unmarshal(raw, &h); err != nil || h.H == 0 {
		t.Fatalf("not a handle: %s", raw)
	}
	return h.H
}

const gateScript = `package gate
import "ostrel-core/internal/gate"
func Check(c gate.GateContext) []gate.Finding {
	if c.Repo == "boom" { panic("exploded") }
	return []gate.Finding{{Level: "error", File: c.ChangedFiles[1], Line: 3, Message: c.Diff}}
}`

func TestResolveAndCallGate(t *testing.T) {
	c := pair(t, nil)
	id := newInterp(t, c, "ostrel-core/internal/gate/gate")
	res, err := call(t, c, "resolve", resolveArgs{Interp: id, Src: gateScript, Export: "gate.Check", Want: "func(gate.GateContext) []gate.Finding"})
	if err != nil {
		t.Fatal(err)
	}
	h := handle(t, res["value"])
	ctx := map[string]interface{}{"Diff": map[string]string{"$bytes": "/w=="}, "ChangedFiles": []string{"a", "b.go"}}
	res, err = call(t, c, "call", map[string]interface{}{"fn": h, "args": []interface{}{ctx}})
	if err != nil {
		t.Fatal(err)
	}
	if got, want := string(res["results"]), `[[{"File":"b.go","Level":"error","Line":3,"Message":{"$bytes":"/w=="}}]]`; got != want {
		t.Errorf("results = %s, want %s", got, want)
	}
	_, err = call(t, c, "call", map[string]interface{}{"fn": h, "args": []interface{}{map[string]string{"Repo": "boom"}}})
	var f *rpc.Failure
	if !errors.As(err, &f) || !f.Panic || f.Message != "exploded" {
		t.Errorf("panic in call = %#v", err)
	}
}

// A resolve carrying a call answers the call beside the value, as a reply
// of its own: results, or the call's failure (a panic marked as one).
func TestResolveWithCall(t *testing.T) {
	ctx := map[string]interface{}{"Diff": "+x", "ChangedFiles": []string{"a", "b.go"}}
	boom := map[string]interface{}{"Repo": "boom"}
	for _, tc := range []struct {
		name, src string
		args      []interface{}
		want, err string
	}{
		{"results", gateScript, []interface{}{ctx},
			`{"result":{"results":[[{"File":"b.go","Level":"error","Line":3,"Message":"+x"}]]}}`, ""},
		{"panic", gateScript, []interface{}{boom}, `{"error":{"message":"exploded","panic":true}}`, ""},
		{"arguments", gateScript, []interface{}{},
			`{"error":{"message":"func(gate.GateContext) []gate.Finding called with 0 arguments"}}`, ""},
		{"no resolve, no call", "package gate\nfunc Check( {", []interface{}{ctx}, "", "evaluate: "},
	} {
		c := pair(t, nil)
		id := newInterp(t, c, "ostrel-core/internal/gate/gate")
		res, err := call(t, c, "resolve", map[string]interface{}{"interp": id, "src": tc.src, "export": "gate.Check",
			"want": "func(gate.GateContext) []gate.Finding", "call": map[string]interface{}{"args": tc.args}})
		if tc.err != "" {
			if err == nil || !strings.HasPrefix(err.Error(), tc.err) {
				t.Errorf("%s: err = %v, want prefix %q", tc.name, err, tc.err)
			}
			continue
		}
		if err != nil {
			t.Fatalf("%s: %v", tc.name, err)
		}
		handle(t, res["value"])
		if got := string(res["call"]); got != tc.want {
			t.Errorf("%s: call = %s, want %s", tc.name, got, tc.want)
		}
	}
}

func TestResolveFailures(t *testing.T) {
	for _, tc := range []struct{ src, export, want, err string }{
		{"package gate\nfunc Check( {", "gate.Check", "func(gate.GateContext) []gate.Finding", "evaluate: "},
		{"package main\nfunc Other() {}", "main.Run", "func(string) string", "does not export main.Run: "},
		{gateScript + "\nvar X = 1", "gate.X", "func(gate.GateContext) []gate.Finding", "gate.X is int, want func(gate.GateContext) []gate.Finding"},
		{"package main\nvar N = 3", "main.N", "error", "main.N is int, want error"},
		{`package gate
import "ostrel-core/internal/gate"
func Check(c gate.GateContext) ([]gate.Finding, error) { return nil, nil }`, "gate.Check", "func(gate.GateContext) []gate.Finding",
			"gate.Check is func(gate.GateContext) ([]gate.Finding, error), want func(gate.GateContext) []gate.Finding"},
	} {
		c := pair(t, nil)
		id := newInterp(t, c, "ostrel-core/internal/gate/gate")
		_, err := call(t, c, "resolve", resolveArgs{Interp: id, Src: tc.src, Export: tc.export, Want: tc.want})
		if err == nil || !strings.HasPrefix(err.Error(), tc.err) {
			t.Errorf("resolve %s: err = %v, want prefix %q", tc.export, err, tc.err)
		}
	}
}

// The script calls a worker function, which calls a script closure back
// before it answers: calls nest in both directions on one channel.
func TestNestedCalls(t *testing.T) {
	var c *rpc.Conn
	var inner uint64
	c = pair(t, func(_ context.Context, op string, raw json.RawMessage) (interface{}, error) {
		var a struct {
			Args []json.RawMessage `json:"args"`
		}
		json.Unmarshal(raw, &a)
		res, err := call(t, c, "call", map[string]interface{}{"fn": inner, "args": []interface{}{"x"}})
		if err != nil {
			return nil, err
		}
		var out []string
		json.Unmarshal(res["results"], &out)
		var arg string
		json.Unmarshal(a.Args[0], &arg)
		return map[string]interface{}{"results": []string{arg + "+" + out[0]}}, nil
	})
	id := newInterp(t, c)
	res, err := call(t, c, "resolve", resolveArgs{Interp: id, Src: `package main
func Inner(s string) string { return "inner(" + s + ")" }
func Outer(host func(string) string) string { return "outer[" + host("a") + "]" }`, Export: "main.Inner", Want: "func(string) string"})
	if err != nil {
		t.Fatal(err)
	}
	inner = handle(t, res["value"])
	res, err = call(t, c, "eval", map[string]interface{}{"interp": id, "src": "main.Outer"})
	if err != nil {
		t.Fatal(err)
	}
	res, err = call(t, c, "call", map[string]interface{}{"fn": handle(t, res["value"]), "args": []interface{}{map[string]int{"$host": 1}}})
	if err != nil {
		t.Fatal(err)
	}
	if got, want := string(res["results"]), `["outer[a+inner(x)]"]`; got != want {
		t.Errorf("results = %s, want %s", got, want)
	}
}

// One process hosts several interpreters: each keeps its own packages and
// symbol tables, values of either are called by handle, and an interpreter
// that does not exist is refused.
func TestInterpretersSideBySide(t *testing.T) {
	c := pair(t, nil)
	gate := newInterp(t, c, "ostrel-core/internal/gate/gate")
	plain := newInterp(t, c)
	if gate == plain {
		t.Fatalf("two interpreters share identity %d", gate)
	}
	var handles []uint64
	for _, x := range []struct {
		id  uint64
		src string
	}{
		{gate, `package main
func Name() string { return "first" }`},
		{plain, `package main
func Name() string { return "second" }`},
	} {
		res, err := call(t, c, "resolve", resolveArgs{Interp: x.id, Src: x.src, Export: "main.Name", Want: "func() string"})
		if err != nil {
			t.Fatal(err)
		}
		handles = append(handles, handle(t, res["value"]))
	}
	for i, want := range []string{`["first"]`, `["second"]`} {
		res, err := call(t, c, "call", map[string]interface{}{"fn": handles[i], "args": []interface{}{}})
		if err != nil {
			t.Fatal(err)
		}
		if got := string(res["results"]); got != want {
			t.Errorf("interpreter %d: results = %s, want %s", i+1, got, want)
		}
	}
	// Only the first was given the gate package.
	if _, err := call(t, c, "resolve", resolveArgs{Interp: plain, Src: gateScript, Export: "gate.Check", Want: "func(gate.GateContext) []gate.Finding"}); err == nil {
		t.Error("the gate package reached an interpreter that was not given it")
	}
	if _, err := call(t, c, "resolve", resolveArgs{Interp: gate, Src: gateScript, Export: "gate.Check", Want: "func(gate.GateContext) []gate.Finding"}); err != nil {
		t.Errorf("gate interpreter: %v", err)
	}
	for _, id := range []uint64{0, plain + 1} {
		if _, err := call(t, c, "eval", map[string]interface{}{"interp": id, "src": "1"}); err == nil || err.Error() != "no interpreter" {
			t.Errorf("eval in interpreter %d: err = %v, want no interpreter", id, err)
		}
	}
}
