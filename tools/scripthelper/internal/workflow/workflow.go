// Package workflow is the worker's workflow package as scripts see it (stage
// scripts and skill stage plugins import it as "ostrel-core/internal/workflow").
// The records are mirrors of the worker's; the behaviour stays in the worker
// and is reached over the channel (bridge.go): the library's stages and
// workflows are the worker's own, and a task context is the worker's, handed
// over whole at every crossing.
package workflow

import (
	"context"
	"reflect"

	"ostrel-core/internal/agentexec"
	"ostrel-core/internal/config"
	"ostrel-core/internal/events"
	"ostrel-core/internal/skill"
	"ostrel-core/internal/slog"
	"ostrel-core/internal/store"
	"ostrel-core/internal/tools"
)

// Stage is a named step of a workflow. It ends the workflow by setting the
// task context's Outcome and fails by returning an error.
type Stage struct {
	Name string
	Run  func(ctx context.Context, tc *TaskContext) error
}

// Workflow is a named list of stages, in execution order.
type Workflow struct {
	Name   string
	Stages []Stage
}

// Registry holds workflows by name.
type Registry map[string]Workflow

// Outcome is how a workflow ended; an empty Status means it has not.
type Outcome struct {
	Status string
	Detail string
}

// Forger is the forge: issues, comments, pull requests, state labels.
type Forger interface {
	CloseIssue(ctx context.Context, owner, repo string, number int, comment string) error
	Comment(ctx context.Context, owner, repo string, number int, body string) (int64, error)
	CreatePR(ctx context.Context, owner, repo, title, head, base, body string) (int, error)
	SetStateLabel(ctx context.Context, owner, repo string, number int, label string, known []string)
}

// Trees are the task's Git working trees.
type Trees interface {
	Prepare(ctx context.Context, owner, repo, base string, issue int, title, body, labels string) (dir, branch string, err error)
	Push(ctx context.Context, dir, branch string) error
	CommitAll(ctx context.Context, dir, message string) (bool, error)
	Diff(ctx context.Context, dir, base string) (string, error)
	ChangedFiles(ctx context.Context, dir, base string) ([]string, error)
	ChangedLines(ctx context.Context, dir, base string) (int, error)
}

// TaskContext is the one mutable record of a task run. A script gets the
// worker's own (a stage's Run, a hook); it can hand only that one back.
// Bus and Guardrails are always nil: the worker sets neither. Log writes
// into the worker's log (each record with the attribute "stage").
type TaskContext struct {
	Task           *store.Task
	Repo           config.Repo
	Cfg            config.Config
	Forge          Forger
	Store          store.WorkflowStore
	Trees          Trees
	Agent          agentexec.Runner
	Bus            *events.Bus
	Log            *slog.Logger
	CustomStages   func(dir string) ([]Stage, error)
	SkillBody      string
	SkillPlugins   []skill.Plugin
	Dir            string
	Branch         string
	BuildSummary   string
	BuildNoChanges bool
	ReproProof     string
	Outcome        Outcome
	SystemPrompt   func() string
	Guardrails     *tools.GuardrailEngine

	id          uint64   // the worker's identity of this context; 0: made by a script
	view        *tcState // the state the worker last saw
	customProxy func(dir string) ([]Stage, error)
	promptProxy func() string
}

// Emit publishes a task event to Bus; the worker sets no bus, so it does
// nothing.
func (tc *TaskContext) Emit(kind, stage, detail string, data map[string]interface{}) {}

// AgentStage describes one agent stage; Stage makes the worker's stage of it.
// Every function member may be nil except Mission.
type AgentStage struct {
	Name         string
	Role         string
	ReadOnly     bool
	Mission      func(tc *TaskContext) string
	Gate         func(tc *TaskContext) agentexec.Gate
	ExtraRules   string
	MaxSteps     int
	ProtectGlobs func(tc *TaskContext) []string
	CaptureTools func(tc *TaskContext) []agentexec.CaptureTool
	OnResult     func(tc *TaskContext, r agentexec.Result) error
	ReviewResult func(tc *TaskContext, r agentexec.Result) error
}

// Stage is the worker's stage of this description, taken now.
func (a AgentStage) Stage() Stage {
	var s Stage
	host("AgentStage.Stage", []interface{}{&s}, a)
	return s
}

// GateFromRepo is the repository's gate as an agent gate: one command per
// gate entry with at least one word, and the budgets' gate_max_failures.
func GateFromRepo(repo config.Repo, b config.Budgets) agentexec.Gate {
	g := agentexec.Gate{MaxConsecutiveFailures: b.GateMaxFailures}
	for _, argv := range repo.Gate {
		if len(argv) == 0 {
			continue
		}
		g.Commands = append(g.Commands, agentexec.Command{Name: argv[0], Argv: append([]string(nil), argv...)})
	}
	return g
}

func hostWorkflow(name string) Workflow {
	var w Workflow
	host(name, []interface{}{&w})
	return w
}

func hostStage(name string, args ...interface{}) Stage {
	var s Stage
	host(name, []interface{}{&s}, args...)
	return s
}

// The worker's workflows.
func Bootstrap() Workflow   { return hostWorkflow("Bootstrap") }
func Feasibility() Workflow { return hostWorkflow("Feasibility") }
func Implement() Workflow   { return hostWorkflow("Implement") }
func TDD() Workflow         { return hostWorkflow("TDD") }

// The worker's stage library.
func StageBaselineGate() Stage    { return hostStage("StageBaselineGate") }
func StageDiffCap() Stage         { return hostStage("StageDiffCap") }
func StagePrepareWorktree() Stage { return hostStage("StagePrepareWorktree") }
func StageRepoStages() Stage      { return hostStage("StageRepoStages") }
func StageScriptGate() Stage      { return hostStage("StageScriptGate") }

func StageCommit(name string, message func(tc *TaskContext) string) Stage {
	return hostStage("StageCommit", name, message)
}

func StageCommitPush(message func(tc *TaskContext) string) Stage {
	return hostStage("StageCommitPush", message)
}

func StageOpenPR(body func(tc *TaskContext) string) Stage {
	return hostStage("StageOpenPR", body)
}

// OpenPR opens the task's pull request (the worker's).
func OpenPR(ctx context.Context, tc *TaskContext, body string) error {
	var err error
	host("OpenPR", []interface{}{&err}, ctxArg(ctx), tc, body)
	return err
}

// Run runs the workflow's stages in the worker's engine.
func Run(ctx context.Context, wf Workflow, tc *TaskContext) {
	host("Run", nil, ctxArg(ctx), wf, tc)
}

// Route picks the workflow of a task from reg by the worker's rules.
func Route(task *store.Task, reg Registry) Workflow {
	names := make([]string, 0, len(reg))
	for name := range reg {
		names = append(names, name)
	}
	var name string
	var fallback Workflow
	host("Route", []interface{}{&name, &fallback}, task, names)
	if wf, ok := reg[name]; ok {
		return wf
	}
	return fallback
}

// ctxArg keeps a context's static type for the channel.
func ctxArg(ctx context.Context) reflect.Value { return reflect.ValueOf(&ctx).Elem() }
