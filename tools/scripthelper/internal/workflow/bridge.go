package workflow

import (
	"context"
	"encoding/json"
	"fmt"
	"reflect"
	"strconv"
	"sync"

	"ostrel-core/internal/agentexec"
	"ostrel-core/internal/config"
	"ostrel-core/internal/helper"
	"ostrel-core/internal/skill"
	"ostrel-core/internal/slog"
	"ostrel-core/internal/store"
)

// The worker's side of this package is one worker function bound under this
// name; its first argument names the operation.
const bindName = "workflow"

var (
	mu  sync.Mutex
	svc *helper.Service
	// The task contexts the worker handed over, by its identity of them.
	contexts = map[uint64]*TaskContext{}
)

// Attach connects the package to the helper's service.
func Attach(s *helper.Service) {
	mu.Lock()
	svc = s
	mu.Unlock()
}

// host calls the worker's operation op with args and decodes its results into
// the pointers of out. A failure of the call panics: the stage that made it
// fails with it, as a fault.
func host(op string, out []interface{}, args ...interface{}) {
	if err := hostCall(op, out, args...); err != nil {
		panic(err)
	}
}

// hostCall is host's call, its failure returned.
func hostCall(op string, out []interface{}, args ...interface{}) error {
	mu.Lock()
	s := svc
	mu.Unlock()
	if s == nil {
		return fmt.Errorf("workflow.%s: not connected to the worker", op)
	}
	id, ok := s.Bound(bindName)
	if !ok {
		return fmt.Errorf("workflow.%s: the worker offers no workflow package here", op)
	}
	enc := make([]interface{}, 0, len(args)+1)
	enc = append(enc, op)
	for _, a := range args {
		v, isValue := a.(reflect.Value)
		if !isValue {
			v = reflect.ValueOf(a)
		}
		e, err := s.Encode(v)
		if err != nil {
			return fmt.Errorf("workflow.%s: %w", op, err)
		}
		enc = append(enc, e)
	}
	results, err := s.CallHost(id, enc)
	if err != nil {
		return fmt.Errorf("workflow.%s: %w", op, err)
	}
	for i, p := range out {
		var raw json.RawMessage
		if i < len(results) {
			raw = results[i]
		}
		pv := reflect.ValueOf(p).Elem()
		v, err := s.Decode(raw, pv.Type())
		if err != nil {
			return fmt.Errorf("workflow.%s: result %d: %w", op, i+1, err)
		}
		pv.Set(v)
	}
	return nil
}

// logger is the task context's Log: each record goes to the worker's log of
// the task run. A record the worker cannot take is dropped, as a log
// handler's failure is.
func (tc *TaskContext) logger() *slog.Logger {
	return slog.New(func(level slog.Level, msg string, attrs []string) {
		_ = hostCall("Log", nil, tc, int(level), msg, attrs)
	})
}

// ---------------------------------------------------------------------------
// Task contexts cross as {"$tc": id}; their state travels beside every
// crossing ("sync") as the map of id to tcState, so that one side runs at a
// time on the whole of it.

type outcomeState struct {
	Status string `json:"status"`
	Detail string `json:"detail"`
}

type hasState struct {
	Forge        bool `json:"forge"`
	Store        bool `json:"store"`
	Trees        bool `json:"trees"`
	Agent        bool `json:"agent"`
	CustomStages bool `json:"custom_stages"`
}

type tcState struct {
	Task           store.Task      `json:"task"`
	Repo           config.Repo     `json:"repo"`
	Cfg            config.Config   `json:"cfg"`
	SkillBody      string          `json:"skill_body"`
	SkillPlugins   []skill.Plugin  `json:"skill_plugins"`
	Dir            string          `json:"dir"`
	Branch         string          `json:"branch"`
	BuildSummary   string          `json:"build_summary"`
	BuildNoChanges bool            `json:"build_no_changes"`
	ReproProof     string          `json:"repro_proof"`
	Outcome        outcomeState    `json:"outcome"`
	Has            hasState        `json:"has"`
	SystemPrompt   json.RawMessage `json:"system_prompt"` // null, true (the worker's own) or a script function
}

type tcRef struct {
	TC *uint64 `json:"$tc"`
}

var (
	tcType     = reflect.TypeOf((*TaskContext)(nil))
	jsonTrue   = json.RawMessage("true")
	recordJSON = []reflect.Type{
		reflect.TypeOf(agentexec.Gate{}), reflect.TypeOf(agentexec.CaptureTool{}),
		reflect.TypeOf(agentexec.Result{}), reflect.TypeOf(agentexec.Request{}),
		reflect.TypeOf((*store.Task)(nil)),
	}
)

func init() {
	helper.RegisterType(tcType, helper.TypeCodec{Encode: encodeTC, Decode: decodeTC})
	for _, t := range recordJSON {
		helper.RegisterType(t, helper.TypeCodec{Encode: encodeJSON, Decode: jsonDecoder(t)})
	}
	helper.RegisterSync(helper.Syncer{Name: bindName, Out: syncOut, In: syncIn})
}

// The agent records and the task record cross in their wire form.
func encodeJSON(_ *helper.Service, v reflect.Value) (interface{}, error) {
	if v.Kind() == reflect.Ptr && v.IsNil() {
		return nil, nil
	}
	b, err := json.Marshal(v.Interface())
	if err != nil {
		return nil, err
	}
	return map[string]json.RawMessage{"$json": b}, nil
}

func jsonDecoder(t reflect.Type) func(*helper.Service, json.RawMessage) (reflect.Value, error) {
	return func(_ *helper.Service, raw json.RawMessage) (reflect.Value, error) {
		var w struct {
			JSON json.RawMessage `json:"$json"`
		}
		if err := json.Unmarshal(raw, &w); err != nil || w.JSON == nil {
			return reflect.Value{}, fmt.Errorf("want the wire form of %s", t)
		}
		p := reflect.New(t)
		if err := json.Unmarshal(w.JSON, p.Interface()); err != nil {
			return reflect.Value{}, err
		}
		return p.Elem(), nil
	}
}

func encodeTC(_ *helper.Service, v reflect.Value) (interface{}, error) {
	tc := v.Interface().(*TaskContext)
	if tc == nil {
		return nil, nil
	}
	if tc.id == 0 {
		return nil, fmt.Errorf("workflow: a TaskContext the script made cannot be handed to the worker (not supported: only the worker's own task context crosses)")
	}
	mu.Lock()
	known := contexts[tc.id]
	mu.Unlock()
	if known != tc {
		return nil, fmt.Errorf("workflow: a copy of the TaskContext cannot be handed to the worker (not supported: pass the pointer the worker gave)")
	}
	return map[string]uint64{"$tc": tc.id}, nil
}

func decodeTC(_ *helper.Service, raw json.RawMessage) (reflect.Value, error) {
	var r tcRef
	if err := json.Unmarshal(raw, &r); err != nil || r.TC == nil {
		return reflect.Value{}, fmt.Errorf("want a task context")
	}
	mu.Lock()
	tc := contexts[*r.TC]
	mu.Unlock()
	if tc == nil {
		return reflect.Value{}, fmt.Errorf("unknown task context %d", *r.TC)
	}
	return reflect.ValueOf(tc), nil
}

func syncIn(s *helper.Service, raw json.RawMessage) error {
	var states map[string]*tcState
	if err := json.Unmarshal(raw, &states); err != nil {
		return fmt.Errorf("workflow: task context states: %w", err)
	}
	for key, st := range states {
		id, err := strconv.ParseUint(key, 10, 64)
		if err != nil || id == 0 || st == nil {
			return fmt.Errorf("workflow: bad task context state %q", key)
		}
		mu.Lock()
		tc := contexts[id]
		if tc == nil {
			tc = &TaskContext{id: id}
			tc.Log = tc.logger()
			contexts[id] = tc
		}
		mu.Unlock()
		tc.apply(st)
		tc.view = st
	}
	return nil
}

// apply takes the worker's state in place: a saved tc.Task stays the record.
func (tc *TaskContext) apply(st *tcState) {
	if tc.Task == nil {
		tc.Task = new(store.Task)
	}
	*tc.Task = st.Task
	tc.Repo, tc.Cfg = st.Repo, st.Cfg
	tc.SkillBody, tc.SkillPlugins = st.SkillBody, st.SkillPlugins
	tc.Dir, tc.Branch, tc.BuildSummary = st.Dir, st.Branch, st.BuildSummary
	tc.BuildNoChanges, tc.ReproProof = st.BuildNoChanges, st.ReproProof
	tc.Outcome = Outcome{Status: st.Outcome.Status, Detail: st.Outcome.Detail}
	tc.Forge, tc.Store, tc.Trees, tc.Agent = nil, nil, nil, nil
	if st.Has.Forge {
		tc.Forge = &forgeProxy{tc}
	}
	if st.Has.Store {
		tc.Store = &storeProxy{tc}
	}
	if st.Has.Trees {
		tc.Trees = &treesProxy{tc}
	}
	if st.Has.Agent {
		tc.Agent = &agentProxy{tc}
	}
	tc.CustomStages, tc.customProxy = nil, nil
	if st.Has.CustomStages {
		tc.customProxy = func(dir string) ([]Stage, error) {
			var stages []Stage
			var err error
			host("CustomStages", []interface{}{&stages, &err}, tc, dir)
			return stages, err
		}
		tc.CustomStages = tc.customProxy
	}
	tc.SystemPrompt, tc.promptProxy = nil, nil
	if len(st.SystemPrompt) != 0 && string(st.SystemPrompt) != "null" {
		tc.promptProxy = func() string {
			var s string
			host("SystemPrompt", []interface{}{&s}, tc)
			return s
		}
		tc.SystemPrompt = tc.promptProxy
	}
}

// scriptType is the %T of v, of the script's value when v is the
// interpreter's wrapper of it.
func scriptType(v interface{}) string {
	rv := reflect.ValueOf(v)
	if rv.Kind() == reflect.Struct {
		if iv := rv.FieldByName("IValue"); iv.IsValid() && !iv.IsNil() {
			return fmt.Sprintf("%T", iv.Interface())
		}
	}
	return fmt.Sprintf("%T", v)
}

func sameFunc(a, b interface{}) bool {
	return reflect.ValueOf(a).Pointer() == reflect.ValueOf(b).Pointer()
}

// state is what goes back to the worker; a member the bridge cannot carry
// (a script's own implementation of an interface) fails loudly.
func (tc *TaskContext) state(s *helper.Service) (*tcState, error) {
	if tc.Task == nil {
		return nil, fmt.Errorf("workflow: TaskContext.Task is nil (not supported: the worker's task record cannot be removed)")
	}
	st := &tcState{
		Task: *tc.Task, Repo: tc.Repo, Cfg: tc.Cfg, SkillBody: tc.SkillBody, SkillPlugins: tc.SkillPlugins,
		Dir: tc.Dir, Branch: tc.Branch, BuildSummary: tc.BuildSummary, BuildNoChanges: tc.BuildNoChanges,
		ReproProof: tc.ReproProof, Outcome: outcomeState{tc.Outcome.Status, tc.Outcome.Detail},
	}
	own := func(field string, v interface{}, ok bool) (bool, error) {
		if v == nil {
			return false, nil
		}
		if rv := reflect.ValueOf(v); rv.Kind() == reflect.Ptr && rv.IsNil() {
			return false, nil
		}
		if !ok {
			return false, fmt.Errorf("workflow: TaskContext.%s holds %s, made by the script (not supported: only the worker's own %s crosses)", field, scriptType(v), field)
		}
		return true, nil
	}
	var err error
	f, isF := tc.Forge.(*forgeProxy)
	if st.Has.Forge, err = own("Forge", tc.Forge, isF && f.tc == tc); err != nil {
		return nil, err
	}
	sp, isS := tc.Store.(*storeProxy)
	if st.Has.Store, err = own("Store", tc.Store, isS && sp.tc == tc); err != nil {
		return nil, err
	}
	t, isT := tc.Trees.(*treesProxy)
	if st.Has.Trees, err = own("Trees", tc.Trees, isT && t.tc == tc); err != nil {
		return nil, err
	}
	a, isA := tc.Agent.(*agentProxy)
	if st.Has.Agent, err = own("Agent", tc.Agent, isA && a.tc == tc); err != nil {
		return nil, err
	}
	if tc.CustomStages != nil {
		if tc.customProxy == nil || !sameFunc(tc.CustomStages, tc.customProxy) {
			return nil, fmt.Errorf("workflow: TaskContext.CustomStages holds a function the script made (not supported: only the worker's own stage source crosses)")
		}
		st.Has.CustomStages = true
	}
	switch {
	case tc.SystemPrompt == nil:
		st.SystemPrompt = json.RawMessage("null")
	case tc.promptProxy != nil && sameFunc(tc.SystemPrompt, tc.promptProxy):
		st.SystemPrompt = jsonTrue
	default:
		// The script's own: the worker calls it from now on, and this side
		// reaches it through the worker like the worker's own.
		e, err := s.Encode(reflect.ValueOf(tc.SystemPrompt))
		if err != nil {
			return nil, err
		}
		b, err := json.Marshal(e)
		if err != nil {
			return nil, err
		}
		st.SystemPrompt = b
		tc.promptProxy = func() string {
			var s string
			host("SystemPrompt", []interface{}{&s}, tc)
			return s
		}
		tc.SystemPrompt = tc.promptProxy
	}
	return st, nil
}

// syncOut gives the states that changed since the worker last saw them.
func syncOut(s *helper.Service) (interface{}, error) {
	mu.Lock()
	all := make([]*TaskContext, 0, len(contexts))
	for _, tc := range contexts {
		all = append(all, tc)
	}
	mu.Unlock()
	changed := make(map[*TaskContext]*tcState)
	for _, tc := range all {
		st, err := tc.state(s)
		if err != nil {
			// Nothing the script did since the last crossing is carried:
			// every context goes back to what the worker last saw, so that
			// this fails once, not at every later crossing of any script of
			// the run.
			for _, c := range all {
				if c.view != nil {
					c.apply(c.view)
				}
			}
			return nil, err
		}
		if tc.view == nil || !reflect.DeepEqual(st, tc.view) {
			changed[tc] = st
		}
	}
	var states map[string]*tcState
	for tc, st := range changed {
		tc.view = st
		if states == nil {
			states = make(map[string]*tcState, len(changed))
		}
		states[strconv.FormatUint(tc.id, 10)] = st
	}
	if states == nil {
		return nil, nil
	}
	return states, nil
}

// ---------------------------------------------------------------------------
// Proxies of the worker's services; each call is a crossing.

type forgeProxy struct{ tc *TaskContext }

func (p *forgeProxy) CloseIssue(ctx context.Context, owner, repo string, number int, comment string) error {
	var err error
	host("Forge.CloseIssue", []interface{}{&err}, p.tc, ctxArg(ctx), owner, repo, number, comment)
	return err
}

func (p *forgeProxy) Comment(ctx context.Context, owner, repo string, number int, body string) (int64, error) {
	var id int64
	var err error
	host("Forge.Comment", []interface{}{&id, &err}, p.tc, ctxArg(ctx), owner, repo, number, body)
	return id, err
}

func (p *forgeProxy) CreatePR(ctx context.Context, owner, repo, title, head, base, body string) (int, error) {
	var n int
	var err error
	host("Forge.CreatePR", []interface{}{&n, &err}, p.tc, ctxArg(ctx), owner, repo, title, head, base, body)
	return n, err
}

func (p *forgeProxy) SetStateLabel(ctx context.Context, owner, repo string, number int, label string, known []string) {
	host("Forge.SetStateLabel", nil, p.tc, ctxArg(ctx), owner, repo, number, label, known)
}

type storeProxy struct{ tc *TaskContext }

func (p *storeProxy) Update(ctx context.Context, t *store.Task) error {
	var err error
	host("Store.Update", []interface{}{&err}, p.tc, ctxArg(ctx), t)
	return err
}

func (p *storeProxy) Transition(ctx context.Context, taskID int64, from, to, detail string) error {
	var err error
	host("Store.Transition", []interface{}{&err}, p.tc, ctxArg(ctx), taskID, from, to, detail)
	return err
}

type treesProxy struct{ tc *TaskContext }

func (p *treesProxy) Prepare(ctx context.Context, owner, repo, base string, issue int, title, body, labels string) (string, string, error) {
	var dir, branch string
	var err error
	host("Trees.Prepare", []interface{}{&dir, &branch, &err}, p.tc, ctxArg(ctx), owner, repo, base, issue, title, body, labels)
	return dir, branch, err
}

func (p *treesProxy) Push(ctx context.Context, dir, branch string) error {
	var err error
	host("Trees.Push", []interface{}{&err}, p.tc, ctxArg(ctx), dir, branch)
	return err
}

func (p *treesProxy) CommitAll(ctx context.Context, dir, message string) (bool, error) {
	var changed bool
	var err error
	host("Trees.CommitAll", []interface{}{&changed, &err}, p.tc, ctxArg(ctx), dir, message)
	return changed, err
}

func (p *treesProxy) Diff(ctx context.Context, dir, base string) (string, error) {
	var diff string
	var err error
	host("Trees.Diff", []interface{}{&diff, &err}, p.tc, ctxArg(ctx), dir, base)
	return diff, err
}

func (p *treesProxy) ChangedFiles(ctx context.Context, dir, base string) ([]string, error) {
	var files []string
	var err error
	host("Trees.ChangedFiles", []interface{}{&files, &err}, p.tc, ctxArg(ctx), dir, base)
	return files, err
}

func (p *treesProxy) ChangedLines(ctx context.Context, dir, base string) (int, error) {
	var n int
	var err error
	host("Trees.ChangedLines", []interface{}{&n, &err}, p.tc, ctxArg(ctx), dir, base)
	return n, err
}

type agentProxy struct{ tc *TaskContext }

func (p *agentProxy) Run(ctx context.Context, workDir string, req agentexec.Request) (agentexec.Result, error) {
	var res agentexec.Result
	var err error
	host("Agent.Run", []interface{}{&res, &err}, p.tc, ctxArg(ctx), workDir, req)
	return res, err
}
