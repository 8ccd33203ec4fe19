package wfextract

import (
	"context"

	"ostrel-core/internal/agentexec"
	"ostrel-core/internal/store"
)

// The interpreter's wrappers of the interfaces a task context holds, so that
// a script's own implementation compiles where one is assigned; the bridge
// then refuses to hand it to the worker, naming it (not supported).

type _ostrel_core_internal_workflow_Forger struct {
	IValue         interface{}
	WCloseIssue    func(ctx context.Context, owner, repo string, number int, comment string) error
	WComment       func(ctx context.Context, owner, repo string, number int, body string) (int64, error)
	WCreatePR      func(ctx context.Context, owner, repo, title, head, base, body string) (int, error)
	WSetStateLabel func(ctx context.Context, owner, repo string, number int, label string, known []string)
}

func (W _ostrel_core_internal_workflow_Forger) CloseIssue(ctx context.Context, owner, repo string, number int, comment string) error {
	return W.WCloseIssue(ctx, owner, repo, number, comment)
}
func (W _ostrel_core_internal_workflow_Forger) Comment(ctx context.Context, owner, repo string, number int, body string) (int64, error) {
	return W.WComment(ctx, owner, repo, number, body)
}
func (W _ostrel_core_internal_workflow_Forger) CreatePR(ctx context.Context, owner, repo, title, head, base, body string) (int, error) {
	return W.WCreatePR(ctx, owner, repo, title, head, base, body)
}
func (W _ostrel_core_internal_workflow_Forger) SetStateLabel(ctx context.Context, owner, repo string, number int, label string, known []string) {
	W.WSetStateLabel(ctx, owner, repo, number, label, known)
}

type _ostrel_core_internal_workflow_Trees struct {
	IValue        interface{}
	WPrepare      func(ctx context.Context, owner, repo, base string, issue int, title, body, labels string) (string, string, error)
	WPush         func(ctx context.Context, dir, branch string) error
	WCommitAll    func(ctx context.Context, dir, message string) (bool, error)
	WDiff         func(ctx context.Context, dir, base string) (string, error)
	WChangedFiles func(ctx context.Context, dir, base string) ([]string, error)
	WChangedLines func(ctx context.Context, dir, base string) (int, error)
}

func (W _ostrel_core_internal_workflow_Trees) Prepare(ctx context.Context, owner, repo, base string, issue int, title, body, labels string) (string, string, error) {
	return W.WPrepare(ctx, owner, repo, base, issue, title, body, labels)
}
func (W _ostrel_core_internal_workflow_Trees) Push(ctx context.Context, dir, branch string) error {
	return W.WPush(ctx, dir, branch)
}
func (W _ostrel_core_internal_workflow_Trees) CommitAll(ctx context.Context, dir, message string) (bool, error) {
	return W.WCommitAll(ctx, dir, message)
}
func (W _ostrel_core_internal_workflow_Trees) Diff(ctx context.Context, dir, base string) (string, error) {
	return W.WDiff(ctx, dir, base)
}
func (W _ostrel_core_internal_workflow_Trees) ChangedFiles(ctx context.Context, dir, base string) ([]string, error) {
	return W.WChangedFiles(ctx, dir, base)
}
func (W _ostrel_core_internal_workflow_Trees) ChangedLines(ctx context.Context, dir, base string) (int, error) {
	return W.WChangedLines(ctx, dir, base)
}

type _ostrel_core_internal_store_WorkflowStore struct {
	IValue      interface{}
	WUpdate     func(ctx context.Context, t *store.Task) error
	WTransition func(ctx context.Context, taskID int64, from, to, detail string) error
}

func (W _ostrel_core_internal_store_WorkflowStore) Update(ctx context.Context, t *store.Task) error {
	return W.WUpdate(ctx, t)
}
func (W _ostrel_core_internal_store_WorkflowStore) Transition(ctx context.Context, taskID int64, from, to, detail string) error {
	return W.WTransition(ctx, taskID, from, to, detail)
}

type _ostrel_core_internal_agentexec_Runner struct {
	IValue interface{}
	WRun   func(ctx context.Context, workDir string, req agentexec.Request) (agentexec.Result, error)
}

func (W _ostrel_core_internal_agentexec_Runner) Run(ctx context.Context, workDir string, req agentexec.Request) (agentexec.Result, error) {
	return W.WRun(ctx, workDir, req)
}
