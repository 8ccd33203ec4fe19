// Package helper serves interpreters to the worker over the channel: it
// creates them, evaluates scripts in them, resolves their exports, keeps the
// values the worker holds by handle and calls them. One process hosts any
// number of interpreters; handles, worker functions and bound names belong to
// the process, so a value of one interpreter may be handed to another.
package helper

import (
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"reflect"
	"sync"

	"github.com/traefik/yaegi/interp"
	"github.com/traefik/yaegi/stdlib"

	"ostrel-core/internal/rpc"
)

// Tables are the symbol tables the worker may name when it creates an
// interpreter, by name.
type Tables map[string]interp.Exports

// Service is the state of one helper process and its interpreters.
type Service struct {
	conn    *rpc.Conn
	known   Tables
	mu      sync.Mutex
	interps map[uint64]*interpreter
	nextI   uint64
	values  map[uint64]reflect.Value
	nextH   uint64
	bound   map[string]uint64
}

// interpreter is one interpreter of the process and the symbol tables loaded
// into it, which name the types the worker asks for.
type interpreter struct {
	in     *interp.Interpreter
	tables []interp.Exports
}

// NewService makes a service offering the given tables; Attach connects it.
func NewService(known Tables) *Service {
	return &Service{known: known, interps: map[uint64]*interpreter{}, values: map[uint64]reflect.Value{},
		bound: map[string]uint64{}}
}

// Bound is the worker function the worker bound to name ("bind"), if any:
// how a mirror package reaches the worker's side of its functions.
func (s *Service) Bound(name string) (uint64, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	id, ok := s.bound[name]
	return id, ok
}

// Syncer keeps state that both sides hold (a mirror's records) the same at
// every crossing: Out gives this side's state (nil for none: nothing changed)
// for each call and reply it sends, In takes the other side's before the call
// or results are decoded. The state travels as "sync": {Name: state} beside "args" and
// "results".
type Syncer struct {
	Name string
	Out  func(s *Service) (interface{}, error)
	In   func(s *Service, raw json.RawMessage) error
}

var syncers []Syncer

// RegisterSync adds a Syncer. Call it from an init function only.
func RegisterSync(x Syncer) { syncers = append(syncers, x) }

func (s *Service) syncOut() (map[string]interface{}, error) {
	var out map[string]interface{}
	for _, x := range syncers {
		state, err := x.Out(s)
		if err != nil {
			return nil, err
		}
		if state != nil {
			if out == nil {
				out = map[string]interface{}{}
			}
			out[x.Name] = state
		}
	}
	return out, nil
}

func (s *Service) syncIn(in map[string]json.RawMessage) error {
	for _, x := range syncers {
		if raw, ok := in[x.Name]; ok {
			if err := x.In(s, raw); err != nil {
				return err
			}
		}
	}
	return nil
}

// CallHost calls the worker's function id with encoded arguments and returns
// its encoded results; a failure of the call is an error.
func (s *Service) CallHost(id uint64, args []interface{}) ([]json.RawMessage, error) {
	req := map[string]interface{}{"fn": id, "args": args}
	out, err := s.syncOut()
	if err != nil {
		return nil, err
	}
	if out != nil {
		req["sync"] = out
	}
	raw, err := s.conn.Call("call", req)
	if err != nil {
		return nil, err
	}
	var res struct {
		Results []json.RawMessage          `json:"results"`
		Sync    map[string]json.RawMessage `json:"sync"`
	}
	if err := json.Unmarshal(raw, &res); err != nil {
		return nil, err
	}
	if err := s.syncIn(res.Sync); err != nil {
		return nil, err
	}
	return res.Results, nil
}

// HostFunc makes a Go function of type t that calls the worker's function id.
func (s *Service) HostFunc(id uint64, t reflect.Type) reflect.Value { return s.hostFunc(id, t) }

// Attach sets the channel the service calls the worker through.
func (s *Service) Attach(c *rpc.Conn) { s.conn = c }

type newArgs struct {
	Options struct {
		GoPath       string   `json:"goPath"`
		BuildTags    []string `json:"buildTags"`
		Args         []string `json:"args"`
		Env          []string `json:"env"`
		Unrestricted bool     `json:"unrestricted"`
	} `json:"options"`
	Symbols []string `json:"symbols"`
}

type resolveArgs struct {
	Interp uint64 `json:"interp"`
	Src    string `json:"src"`
	Export string `json:"export"`
	Want   string `json:"want"`
	// A call of the resolved value made in the same request, which saves the
	// worker a crossing: its outcome comes back as "call" beside "value",
	// shaped as a reply of its own ({"result": ...} or {"error": ...}).
	Call *callArgs `json:"call"`
}

type callArgs struct {
	Fn     uint64                     `json:"fn"`
	Method string                     `json:"method"`
	Args   []json.RawMessage          `json:"args"`
	Sync   map[string]json.RawMessage `json:"sync"`
}

// Handle serves one request of the worker; ctx ends when the worker's
// context for the request does, and is the parent of the contexts the
// request hands to a script.
func (s *Service) Handle(ctx context.Context, op string, raw json.RawMessage) (interface{}, error) {
	switch op {
	case "new":
		var a newArgs
		if err := json.Unmarshal(raw, &a); err != nil {
			return nil, err
		}
		id, err := s.create(a)
		if err != nil {
			return nil, err
		}
		return map[string]uint64{"interp": id}, nil
	case "eval":
		var a struct {
			Interp uint64 `json:"interp"`
			Src    string `json:"src"`
		}
		if err := json.Unmarshal(raw, &a); err != nil {
			return nil, err
		}
		in, err := s.interp(a.Interp)
		if err != nil {
			return nil, err
		}
		v, err := in.in.Eval(a.Src)
		if err != nil {
			return nil, err
		}
		return s.wrapValue(v)
	case "evalPath":
		var a struct {
			Interp uint64 `json:"interp"`
			Path   string `json:"path"`
		}
		if err := json.Unmarshal(raw, &a); err != nil {
			return nil, err
		}
		in, err := s.interp(a.Interp)
		if err != nil {
			return nil, err
		}
		_, err = in.in.EvalPath(a.Path)
		return struct{}{}, err
	case "resolve":
		var a resolveArgs
		if err := json.Unmarshal(raw, &a); err != nil {
			return nil, err
		}
		res, h, err := s.resolve(a)
		if err != nil || a.Call == nil {
			return res, err
		}
		a.Call.Fn = h
		res["call"] = s.callReply(ctx, *a.Call)
		return res, nil
	case "call":
		var a callArgs
		if err := json.Unmarshal(raw, &a); err != nil {
			return nil, err
		}
		return s.call(ctx, a)
	case "bind":
		var a struct {
			Name string `json:"name"`
			Fn   uint64 `json:"fn"`
		}
		if err := json.Unmarshal(raw, &a); err != nil {
			return nil, err
		}
		s.mu.Lock()
		s.bound[a.Name] = a.Fn
		s.mu.Unlock()
		return struct{}{}, nil
	case "release":
		var a struct {
			Handles []uint64 `json:"handles"`
		}
		if err := json.Unmarshal(raw, &a); err != nil {
			return nil, err
		}
		s.mu.Lock()
		for _, h := range a.Handles {
			delete(s.values, h)
		}
		s.mu.Unlock()
		return struct{}{}, nil
	}
	return nil, fmt.Errorf("unknown operation %q", op)
}

// create makes an interpreter and returns its identity in this process.
func (s *Service) create(a newArgs) (uint64, error) {
	in := interp.New(interp.Options{
		GoPath:       a.Options.GoPath,
		BuildTags:    a.Options.BuildTags,
		Args:         a.Options.Args,
		Env:          a.Options.Env,
		Unrestricted: a.Options.Unrestricted,
	})
	if err := in.Use(stdlib.Symbols); err != nil {
		return 0, fmt.Errorf("load stdlib symbols: %w", err)
	}
	tables := []interp.Exports{stdlib.Symbols}
	for _, name := range a.Symbols {
		t, ok := s.known[name]
		if !ok {
			return 0, fmt.Errorf("load symbols: no symbol table %q in this helper", name)
		}
		if err := in.Use(t); err != nil {
			return 0, fmt.Errorf("load symbols: %w", err)
		}
		tables = append(tables, t)
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.nextI++
	s.interps[s.nextI] = &interpreter{in: in, tables: tables}
	return s.nextI, nil
}

func (s *Service) interp(id uint64) (*interpreter, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	in, ok := s.interps[id]
	if !ok {
		return nil, fmt.Errorf("no interpreter")
	}
	return in, nil
}

// resolve answers "resolve" without its call, and gives the value's handle.
func (s *Service) resolve(a resolveArgs) (map[string]interface{}, uint64, error) {
	in, err := s.interp(a.Interp)
	if err != nil {
		return nil, 0, err
	}
	want, err := parseType(in.tables, a.Want)
	if err != nil {
		return nil, 0, err
	}
	if _, err := in.in.Eval(a.Src); err != nil {
		return nil, 0, fmt.Errorf("evaluate: %w", err)
	}
	v, err := in.in.Eval(a.Export)
	if err != nil {
		return nil, 0, fmt.Errorf("does not export %s: %w", a.Export, err)
	}
	ok := v.IsValid() && v.Type() == want
	if want.Kind() == reflect.Interface && v.IsValid() {
		ok = v.Type().Implements(want)
	}
	if !ok {
		return nil, 0, fmt.Errorf("%s is %s, want %s", a.Export, valueTypeName(v), want.String())
	}
	if want.Kind() == reflect.Interface {
		iv := reflect.New(want).Elem()
		iv.Set(v)
		v = iv
	}
	h := s.keep(v)
	return map[string]interface{}{"value": map[string]interface{}{"$h": h, "$t": valueTypeName(v)}}, h, nil
}

// callReply makes a call and answers it as the channel answers a request:
// {"result": ...}, or {"error": ...} with a panic of the call contained and
// marked as one. The result is encoded here, so that a result the channel
// cannot carry fails the call alone.
func (s *Service) callReply(ctx context.Context, a callArgs) (reply map[string]interface{}) {
	fail := func(err error) map[string]interface{} {
		var f *rpc.Failure
		if !errors.As(err, &f) {
			f = &rpc.Failure{Message: err.Error()}
		}
		return map[string]interface{}{"error": f}
	}
	defer func() {
		if r := recover(); r != nil {
			reply = fail(&rpc.Failure{Message: fmt.Sprint(r), Panic: true})
		}
	}()
	res, err := s.call(ctx, a)
	if err != nil {
		return fail(err)
	}
	raw, err := json.Marshal(res)
	if err != nil {
		return fail(errors.New("encode result: " + err.Error()))
	}
	return map[string]interface{}{"result": json.RawMessage(raw)}
}

// valueTypeName is the %T text of a value (as the interpreter prints it).
func valueTypeName(v reflect.Value) string {
	if !v.IsValid() {
		return "<nil>"
	}
	return typeName(v)
}

func (s *Service) call(ctx context.Context, a callArgs) (interface{}, error) {
	fn, ok := s.lookup(a.Fn)
	if !ok {
		return nil, fmt.Errorf("unknown handle %d", a.Fn)
	}
	if a.Method != "" {
		if fn.Kind() == reflect.Interface && !fn.IsNil() && fn.NumMethod() == 0 {
			fn = fn.Elem()
		}
		m := fn.MethodByName(a.Method)
		if !m.IsValid() {
			return nil, fmt.Errorf("%s has no method %s", valueTypeName(fn), a.Method)
		}
		fn = m
	}
	if fn.Kind() != reflect.Func {
		return nil, fmt.Errorf("handle %d is %s, not a function", a.Fn, valueTypeName(fn))
	}
	if err := s.syncIn(a.Sync); err != nil {
		return nil, err
	}
	t := fn.Type()
	if t.IsVariadic() || len(a.Args) != t.NumIn() {
		return nil, fmt.Errorf("%s called with %d arguments", valueTypeName(fn), len(a.Args))
	}
	in := make([]reflect.Value, len(a.Args))
	for i, raw := range a.Args {
		var v reflect.Value
		var err error
		if t.In(i) == contextType && len(raw) > 0 && string(raw) != "null" {
			// The call's own context: it ends when the worker's does.
			v = reflect.New(contextType).Elem()
			var c context.Context
			if c, err = decodeContext(raw, ctx); err == nil {
				v.Set(reflect.ValueOf(c))
			}
		} else {
			v, err = s.decode(raw, t.In(i))
		}
		if err != nil {
			return nil, fmt.Errorf("argument %d: %w", i+1, err)
		}
		in[i] = v
	}
	out := fn.Call(in)
	results := make([]interface{}, len(out))
	for i, v := range out {
		e, err := s.encode(v)
		if err != nil {
			return nil, fmt.Errorf("result %d: %w", i+1, err)
		}
		results[i] = e
	}
	reply := map[string]interface{}{"results": results}
	state, err := s.syncOut()
	if err != nil {
		return nil, err
	}
	if state != nil {
		reply["sync"] = state
	}
	return reply, nil
}

func (s *Service) wrapValue(v reflect.Value) (interface{}, error) {
	e, err := s.encode(v)
	if err != nil {
		return nil, err
	}
	return map[string]interface{}{"value": e}, nil
}

func (s *Service) keep(v reflect.Value) uint64 {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.nextH++
	s.values[s.nextH] = v
	return s.nextH
}

func (s *Service) lookup(h uint64) (reflect.Value, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	v, ok := s.values[h]
	return v, ok
}
