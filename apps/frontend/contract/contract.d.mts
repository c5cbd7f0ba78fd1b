export interface ArgRow {
  key: string;
  type: string;
  ts: string;
}
export interface CommandRow {
  name: string;
  mode: 'sync' | 'async';
  args: ArgRow[];
  reply: string;
}
export interface FieldRow {
  key: string;
  type: string;
  optional: boolean;
}
export interface TypeRow {
  name: string;
  open: boolean;
  fields: FieldRow[];
}
export interface EventRow {
  name: string;
  payload: string;
}
export interface ContractTable {
  commands: CommandRow[];
  types: TypeRow[];
  events: EventRow[];
}
export type TypeNode =
  | { kind: 'name'; name: string }
  | { kind: 'literal'; value: string }
  | { kind: 'list'; of: TypeNode }
  | { kind: 'union'; options: TypeNode[] };
export function parseType(text: string): TypeNode;
export function typesOf(table: ContractTable): Map<string, TypeRow>;
export function checkValue(text: string, value: unknown, types: Map<string, TypeRow>, path?: string): string[];
export function sampleValue(text: string, types: Map<string, TypeRow>): unknown;
export function renderContract(table: ContractTable): string;
export function tableProblems(table: ContractTable): string[];
