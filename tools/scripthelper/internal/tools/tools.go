// Package tools mirrors, for scripts, the worker's tool-call guardrails as a
// task context names them. The worker never sets them, so a script's
// TaskContext.Guardrails is always nil; the type exists so that the member
// has the worker's type.
package tools

// GuardrailEngine receives each agent stage's result.
type GuardrailEngine struct{ _ struct{} }
